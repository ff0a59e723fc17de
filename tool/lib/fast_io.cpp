// SPDX-License-Identifier: BSD-2-Clause
#include "fast_io.h"
#include "console.h"

#include "crypto/crypto.h"

#include <libfdt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace bw::tool {
namespace {

// Buffered copies move this much at a time, as write_all does.
constexpr size_t copy_piece = 1 << 20;
// Write-back is started for stretches of this many bytes.
constexpr uint64_t writeback_stretch = 8 << 20;
// Images smaller than this are hashed where they lie.
constexpr uint64_t hashed_ahead_from = 1 << 20;

bool plain_io_asked()
{
	const char *plain = std::getenv("BOOTWRIGHT_PLAIN_IO");
	return plain && *plain;
}

// One call of copy_file_range: the bytes copied, or -1 with errno set.
// ENOSYS stands for every error that says "not between these two files".
ssize_t kernel_copy(int from, off64_t &in, int to, off64_t &out, size_t want)
{
	const ssize_t n = copy_file_range(from, &in, to, &out, want, 0);
	if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF))
		errno = ENOSYS;
	return n;
}

// One piece through `buffer`: the bytes copied, or -1 with errno set.
ssize_t buffered_copy(int from, off64_t &in, int to, off64_t &out, size_t want,
		      std::vector<uint8_t> &buffer)
{
	if (buffer.empty())
		buffer.resize(copy_piece);
	const ssize_t n = pread(from, buffer.data(), std::min(want, buffer.size()), in);
	if (n > 0 && !write_all_at(to, buffer.data(), size_t(n), uint64_t(out)))
		return -1;
	if (n > 0) {
		in += n;
		out += n;
	}
	return n;
}

// The algorithms whose digests the hash and signature nodes of `image` ask
// for.
std::set<std::string> digests_asked(const void *fit, int image)
{
	std::set<std::string> algos;
	int sub;
	fdt_for_each_subnode (sub, fit, image) {
		const char *sub_name = fdt_get_name(fit, sub, nullptr);
		int len = 0;
		const auto *algo = static_cast<const char *>(fdt_getprop(fit, sub, "algo", &len));
		if (!sub_name || !algo || len <= 0 || algo[len - 1] != '\0')
			continue;
		if (std::strncmp(sub_name, "hash", 4) == 0)
			algos.insert(algo);
		else if (std::strncmp(sub_name, "signature", 9) == 0)
			algos.insert(std::string(algo, std::strcspn(algo, ",")));
	}
	return algos;
}

// Reads the data of one image once, a piece at a time, into the digests
// of every algorithm in `algos`, and adds them to `known`.
void read_digests(const mapped_file &file, const char *name, const fit_data_location &loc,
		  const std::set<std::string> &algos, progress &meter,
		  std::vector<fit_known_digest> &known)
{
	struct running {
		fit_known_digest k{};
		evp_md_ctx_ptr ctx;
	};
	std::vector<running> digests;
	for (const std::string &algo : algos) {
		// crc32 and names OpenSSL does not know are left to signing,
		// which says what is wrong with them.
		const EVP_MD *md = EVP_get_digestbyname(algo.c_str());
		running r;
		if (!md || algo.size() >= sizeof(r.k.algo) ||
		    EVP_MD_get_size(md) > int(sizeof(r.k.digest)))
			continue;
		r.ctx.reset(EVP_MD_CTX_new());
		if (!r.ctx || EVP_DigestInit_ex(r.ctx.get(), md, nullptr) != 1)
			continue;
		std::memcpy(r.k.image, name, std::strlen(name) + 1);
		std::memcpy(r.k.algo, algo.c_str(), algo.size() + 1);
		r.k.data = loc.data;
		r.k.size = loc.size;
		digests.push_back(std::move(r));
	}
	if (digests.empty())
		return;
	// Pieces small enough to stay in the cache between the read and the
	// hashes: reading into them costs less than walking the mapping.
	std::vector<uint8_t> piece(256 * 1024);
	uint64_t at = uint64_t(static_cast<const uint8_t *>(loc.data) - file.data());
	for (uint64_t left = loc.size; left > 0;) {
		const size_t n = size_t(std::min<uint64_t>(left, piece.size()));
		if (!read_all_at(file.fd(), piece.data(), n, at))
			return; // hashed where it lies, which names what is wrong
		for (running &r : digests)
			if (EVP_DigestUpdate(r.ctx.get(), piece.data(), n) != 1)
				return;
		meter.add(n);
		at += n;
		left -= n;
	}
	for (running &r : digests) {
		unsigned int len = 0;
		if (EVP_DigestFinal_ex(r.ctx.get(), r.k.digest, &len) != 1)
			return;
		r.k.digest_len = int(len);
	}
	for (running &r : digests) {
		explain("image '%s': %s of %llu bytes read ahead from the file\n", name, r.k.algo,
			(unsigned long long)loc.size);
		known.push_back(r.k);
	}
}

} // namespace

bool fast_io()
{
	static const bool fast = !plain_io_asked();
	return fast;
}

bool copy_range(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t size)
{
	auto in = off64_t(from_offset), out = off64_t(to_offset);
	bool in_kernel = fast_io();
	std::vector<uint8_t> buffer;
	while (size > 0) {
		const size_t want = size_t(std::min<uint64_t>(size, 1u << 30));
		const ssize_t n = in_kernel ? kernel_copy(from, in, to, out, want)
					    : buffered_copy(from, in, to, out, want, buffer);
		if (n < 0 && errno == ENOSYS && in_kernel) {
			// Not between these two files: copy through memory.
			in_kernel = false;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0)
			errno = EIO; // the source ended early: it changed under us
		if (n <= 0)
			return false;
		size -= uint64_t(n);
	}
	return true;
}

void writeback::wrote(uint64_t end, bool last)
{
	if (end > sent_ && (end - sent_ >= writeback_stretch || last)) {
		if (fast_io())
			sync_file_range(fd_, off64_t(sent_), off64_t(end - sent_),
					SYNC_FILE_RANGE_WRITE);
		sent_ = end;
	}
}

void start_writeback(int fd)
{
	if (fast_io())
		sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void give_back_pages(void *addr, size_t size)
{
	if (fast_io() && size > 0)
		madvise(addr, size, MADV_DONTNEED);
}

std::vector<fit_known_digest> digests_ahead(const mapped_file &file, const std::string &what)
{
	std::vector<fit_known_digest> known;
	if (!fast_io())
		return known;
	const void *fit = file.data();
	const int images = fdt_path_offset(fit, "/images");
	struct large_image {
		const char *name;
		fit_data_location loc;
		int node;
	};
	std::vector<large_image> large;
	uint64_t total = 0;
	int image;
	fdt_for_each_subnode (image, fit, images) {
		const char *name = fdt_get_name(fit, image, nullptr);
		fit_data_location loc;
		const char *problem = nullptr;
		if (!name || std::strlen(name) >= sizeof(fit_known_digest::image) ||
		    fit_image_find_data(fit, image, file.data(), file.size(), &loc, &problem) ||
		    loc.size < hashed_ahead_from)
			continue;
		large.push_back({name, loc, image});
		total += loc.size;
	}
	progress meter(what, total);
	for (const large_image &l : large)
		read_digests(file, l.name, l.loc, digests_asked(fit, l.node), meter, known);
	return known;
}

} // namespace bw::tool
