// SPDX-License-Identifier: BSD-2-Clause
// Hashing of region lists through OpenSSL EVP.
#include "crypto/crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <zlib.h>

// Hashes region lists and file ranges through EVP and carries a CRC-32 from piece to piece. A
// request's digest enters at request_digest, which asks the request's cache when it carries one;
// the cache answers from a stretch it knows, else runs hash_calculate and keeps the result.
// Lookups match address, size and algorithm name, not content. File hashing and the CRC bypass the
// cache.
const uint8_t *fit_digest_cache::find(const char *name, const void *data, int32_t size,
				      int len) const
{
	for (int32_t i = 0; i < known_count_; i++) {
		const fit_known_digest &k = known_[i];
		// The length must match too, because digest() copies `len` bytes out of whatever is
		// returned here.
		if (k.data == data && k.size == uint64_t(size) && k.digest_len == len &&
		    std::strcmp(k.algo, name) == 0)
			return k.digest;
	}
	for (const entry &e : entries_)
		if (e.data == data && e.size == size && e.name == name)
			return e.digest;
	return nullptr;
}

void fit_digest_cache::add(const char *name, const void *data, int32_t size, const uint8_t *digest,
			   int digest_len)
{
	// A longer digest would overrun the entry's fixed array. Dropping it costs only a later
	// recomputation.
	if (digest_len <= 0 || digest_len > EVP_MAX_MD_SIZE)
		return;
	entry e{name, data, size, {}};
	std::memcpy(e.digest, digest, size_t(digest_len));
	entries_.push_back(e);
}

int fit_digest_cache::digest(const char *name, const data_region *region, int region_count,
			     uint8_t *checksum)
{
	const EVP_MD *md = name ? EVP_get_digestbyname(name) : nullptr;
	const int len = md ? EVP_MD_get_size(md) : 0;
	// An entry records one address and one size, so two regions skip both lookup and storing. An
	// unknown name leaves `len` at 0 and gets its error from hash_calculate.
	const bool single = region_count == 1 && region && region[0].size >= 0 && len > 0 &&
			    len <= EVP_MAX_MD_SIZE;
	if (single) {
		// Copied out at once: the pointer may lead into entries_, which a later add() can
		// reallocate.
		if (const uint8_t *known = find(name, region[0].data, region[0].size, len)) {
			std::memcpy(checksum, known, size_t(len));
			return 0;
		}
	}
	const int ret = hash_calculate(name, region, region_count, checksum);
	if (ret == 0 && single)
		add(name, region[0].data, region[0].size, checksum, len);
	return ret;
}

int bw::request_digest(const sign_context *info, const data_region *region, int region_count,
		       uint8_t *checksum)
{
	if (info->digests)
		return info->digests->digest(info->hash_algo->name, region, region_count, checksum);
	return info->hash_algo->calculate(info->hash_algo->name, region, region_count, checksum);
}

namespace {

int digest_regions(const EVP_MD *md, const data_region *region, int region_count, uint8_t *checksum)
{
	bw::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
	if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
		return -FIT_ERR_IO;
	for (int i = 0; i < region_count; i++) {
		// Checked before the cast, which would turn -1 into SIZE_MAX.
		if (region[i].size < 0)
			return -FIT_ERR_INVALID;
		if (EVP_DigestUpdate(ctx.get(), region[i].data, size_t(region[i].size)) != 1)
			return -FIT_ERR_IO;
	}
	return EVP_DigestFinal_ex(ctx.get(), checksum, nullptr) == 1 ? 0 : -FIT_ERR_IO;
}

} // namespace

extern "C" int hash_calculate(const char *name, const data_region *region, int region_count,
			      uint8_t *checksum)
{
	const EVP_MD *md = name ? EVP_get_digestbyname(name) : nullptr;
	// Zero regions are valid, even with a null list, and give the digest of the empty message.
	if (!md || region_count < 0 || (region_count > 0 && !region))
		return -FIT_ERR_INVALID;
	return digest_regions(md, region, region_count, checksum);
}

// Success returns the digest's length (32 for sha256), not 0 as hash_calculate does. pread leaves
// the descriptor's own position alone.
extern "C" int hash_calculate_file(const char *name, int fd, uint64_t offset, uint64_t size,
				   uint8_t *checksum)
{
	const EVP_MD *md = name ? EVP_get_digestbyname(name) : nullptr;
	bw::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
	if (!md)
		return -FIT_ERR_INVALID;
	if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
		return -FIT_ERR_IO;
	// Pieces small enough to stay in the cache between the read and the
	// hash: reading into them costs less than walking a mapping's pages.
	constexpr size_t piece = 256 * 1024;
	std::unique_ptr<uint8_t[]> buffer(new uint8_t[piece]);
	while (size > 0) {
		const ssize_t n = pread(fd, buffer.get(), size_t(std::min<uint64_t>(size, piece)),
					off_t(offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO; // the file is shorter than said
			return -FIT_ERR_IO;
		}
		if (EVP_DigestUpdate(ctx.get(), buffer.get(), size_t(n)) != 1)
			return -FIT_ERR_IO;
		// A short read just advances by what came. With full reads, 600 KiB goes through as 256,
		// 256 and 88 KiB.
		offset += uint64_t(n);
		size -= uint64_t(n);
	}
	return EVP_DigestFinal_ex(ctx.get(), checksum, nullptr) == 1 ? EVP_MD_get_size(md)
								     : -FIT_ERR_IO;
}

// zlib's CRC, which takes and gives the complemented register and runs
// several times faster than a byte table; its length is a size_t, so any
// size goes through in one call on a 64-bit host and in pieces elsewhere.
uint32_t bw::crc32_update(uint32_t crc, const uint8_t *data, uint64_t size)
{
	// crc32_z complements on entry and exit, so the caller's register is flipped before and after:
	// a starting 0xffffffff becomes 0, zlib's initial value.
	uLong reg = ~crc & 0xffffffffu;
	for (uint64_t at = 0; at < size;) {
		const size_t n = size_t(std::min<uint64_t>(size - at, SIZE_MAX));
		reg = crc32_z(reg, data + at, n);
		at += n;
	}
	return ~uint32_t(reg);
}
