// SPDX-License-Identifier: BSD-2-Clause
// The hash nodes of an image checked over data that arrives in pieces, so
// that data too large to hold whole (deciphered as it is read, say) is
// checked in the same pass, with the verdict fit_image_check_hashes gives.
//
// Only the outcome that depends on the data is left for the end: a node that
// fails whatever the data makes begin give up, and the whole-data check,
// which fails too, says why in its own words.
#include "fit/fit.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The hashes a hash node may name; the first four authenticate.
constexpr const char *known_hashes[] = {"sha1", "sha256", "sha384", "sha512", "md5", "crc32"};
constexpr int crypto_hash_count = 4;

int hash_index(const char *algo)
{
	for (int i = 0; i < int(std::size(known_hashes)); i++)
		if (std::strcmp(algo, known_hashes[i]) == 0)
			return i;
	return -1;
}

struct hash_node {
	std::string name, algo;
	const uint8_t *value;
	int value_len;
	bool crypto;
	bw::evp_md_ctx_ptr md; // null for crc32
	uint32_t crc = 0xffffffffu;
};

} // namespace

struct fit_hash_stream {
	std::vector<hash_node> nodes;
	uint64_t expected = 0, seen = 0;
	bool failed = false;
};

extern "C" {

fit_hash_stream *fit_hash_stream_begin(const void *fit, int node, uint64_t size, int skip_unfilled)
{
	std::unique_ptr<fit_hash_stream> stream(new (std::nothrow) fit_hash_stream);
	if (!stream)
		return nullptr;
	stream->expected = size;
	try {
		int sub;
		fdt_for_each_subnode (sub, fit, node) {
			const char *name = fdt_get_name(fit, sub, nullptr);
			if (!name)
				return nullptr;
			if (!bw::is_hash_node(name))
				continue;
			int value_len = 0;
			const auto *value = static_cast<const uint8_t *>(
				fdt_getprop(fit, sub, "value", &value_len));
			if (skip_unfilled && !value)
				continue;
			const char *algo = bw::fdt_string_prop(fit, sub, "algo");
			const int index = algo ? hash_index(algo) : -1;
			if (std::strchr(name, '@') || !value || index < 0)
				return nullptr;
			const bool crc = std::strcmp(algo, "crc32") == 0;
			// The whole-data check hashes one region of a signed 32-bit size.
			if (!crc && size > uint64_t(INT32_MAX))
				return nullptr;
			hash_node h{name, algo, value, value_len, index < crypto_hash_count, {}};
			if (!crc) {
				h.md.reset(EVP_MD_CTX_new());
				const EVP_MD *md = EVP_get_digestbyname(algo);
				if (!h.md || !md || EVP_DigestInit_ex(h.md.get(), md, nullptr) != 1)
					return nullptr;
			}
			stream->nodes.push_back(std::move(h));
		}
		if (sub != -FDT_ERR_NOTFOUND)
			return nullptr;
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
	return stream.release();
}

int fit_hash_stream_nodes(const fit_hash_stream *stream)
{
	return int(stream->nodes.size());
}

int fit_hash_stream_update(fit_hash_stream *stream, const void *data, uint64_t size)
{
	const auto *bytes = static_cast<const uint8_t *>(data);
	for (hash_node &h : stream->nodes) {
		if (!h.md)
			h.crc = bw::crc32_update(h.crc, bytes, size);
		else if (EVP_DigestUpdate(h.md.get(), bytes, size) != 1)
			stream->failed = true;
	}
	stream->seen += size;
	return stream->failed ? -FIT_ERR_IO : 0;
}

int fit_hash_stream_end(fit_hash_stream *stream, int *crypto_matched, char *reason, int reason_len)
{
	*crypto_matched = 0;
	for (hash_node &h : stream->nodes) {
		auto refuse = [&](const char *what, int err = -FIT_ERR_IO) {
			std::snprintf(reason, size_t(reason_len), "hash node '%s' (%s) %s",
				      h.name.c_str(), h.algo.c_str(), what);
			return err;
		};
		uint8_t digest[EVP_MAX_MD_SIZE];
		unsigned int digest_len = 4;
		if (!h.md) {
			const fdt32_t be = cpu_to_fdt32(~h.crc);
			std::memcpy(digest, &be, 4);
		} else if (stream->failed ||
			   EVP_DigestFinal_ex(h.md.get(), digest, &digest_len) != 1) {
			return refuse("cannot be computed over the data");
		}
		if (stream->seen != stream->expected)
			return refuse("cannot be computed over the data (it ended early)");
		if (h.value_len != int(digest_len) ||
		    CRYPTO_memcmp(h.value, digest, digest_len) != 0)
			return refuse("does not match the data", -FIT_ERR_MISMATCH);
		*crypto_matched += h.crypto ? 1 : 0;
	}
	return int(stream->nodes.size());
}

void fit_hash_stream_free(fit_hash_stream *stream)
{
	delete stream;
}

} // extern "C"
