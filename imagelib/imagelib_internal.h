// Helpers shared by the image library's own sources; not installed.
#ifndef BOOTWRIGHT_IMAGELIB_INTERNAL_H
#define BOOTWRIGHT_IMAGELIB_INTERNAL_H

#include "imagelib.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <libfdt.h>

#include <cstring>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bw {

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320), which is
// what "crc32" hash nodes hold, carried from piece to piece: start from
// 0xffffffff and complement the end.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, uint64_t size);

template <auto fn>
struct deleter {
	template <typename T>
	void operator()(T *p) const
	{
		fn(p);
	}
};
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX_free>>;
using evp_pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, deleter<EVP_PKEY_CTX_free>>;
using bignum_ptr = std::unique_ptr<BIGNUM, deleter<BN_free>>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, deleter<BN_CTX_free>>;

// A string property, or null when it is absent or not NUL-terminated
// within its length (so callers never read past the property).
const char *fdt_string_prop(const void *blob, int node, const char *name);

// True when the string property `name` is exactly `value`.
bool fdt_prop_is(const void *blob, int node, const char *name, const char *value);

// The image library's messages, all on standard error.
void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The key that a request names: `key_file` (a file or a "pkcs11:" URI),
// else `<key_dir>/<key_name>.pem` or the URI in `<key_dir>/<key_name>.uri`.
// Keys are opened once per run (until image_release_keys). On failure
// prints the reason, naming the file or URI, on standard error.
evp_pkey_ptr load_private_key(const sign_context *info);
// The same, content with a public key where the file holds only that.
evp_pkey_ptr load_public_key(const sign_context *info);

// The pieces of the two: the file path or URI that a request names (false
// after a message), and the key it holds. With `quiet` a file that cannot be
// opened or holds no key is left to the caller's own message; passphrase
// troubles are still explained.
bool key_source(const sign_context *info, std::string &spec);
evp_pkey_ptr open_key(const std::string &spec, bool need_private, bool quiet);
// For a caller that found the key unreadable itself (image_keys_failed).
void note_key_failure();

// While one lives, single-stretch digests that hash_calculate makes on this
// thread are remembered by algorithm name and stretch, so that a stretch
// hashed by several checks is read once per algorithm. Only for bytes that
// do not change while it lives.
class digest_memo {
public:
	digest_memo();
	~digest_memo();
	digest_memo(const digest_memo &) = delete;
	digest_memo &operator=(const digest_memo &) = delete;

	const uint8_t *find(const char *name, const void *data, int32_t size) const;
	void add(const char *name, const void *data, int32_t size, const uint8_t *digest,
		 int digest_len);

private:
	struct entry {
		std::string name;
		const void *data;
		int32_t size;
		uint8_t digest[EVP_MAX_MD_SIZE];
	};
	std::vector<entry> entries_;
	digest_memo *outer_;
};

// Tree regions as the region finder gathers them: a stretch that continues
// the last one extends it; past the capacity only the count goes on.
struct region_list {
	tree_region *regions;
	int max;
	int count = 0;
	int last_end = -1;

	void cover(int start, int end)
	{
		if (count > 0 && last_end == start) {
			if (count <= max)
				regions[count - 1].size += uint32_t(end - start);
		} else {
			if (count < max)
				regions[count] = {start, uint32_t(end - start)};
			count++;
		}
		last_end = end;
	}
};

// While one lives, what the image library learns of the tree `blob` on this
// thread is kept for the next question: whether it is sound, where its
// images are by name, and an index of its nodes for the region finder, so
// that checking many configurations costs one walk of the tree rather than
// one walk each. Only for a tree that does not change while it lives, or
// whose owner calls forget() after each change.
class tree_memo {
public:
	explicit tree_memo(const void *blob);
	~tree_memo();
	tree_memo(const tree_memo &) = delete;
	tree_memo &operator=(const tree_memo &) = delete;

	// The innermost memo of `blob` on this thread, or null.
	static tree_memo *of(const void *blob);
	// Drops what was learnt: the tree changed.
	void forget();

	// fdt_check_sound's verdict for `size`, once asked.
	bool sound_known(uint64_t size, int &verdict) const;
	void note_sound(uint64_t size, int verdict);

	// The offsets of the subnodes of the node at offset `parent` named
	// exactly `name`, in tree order (null when there are none); false when
	// the tree cannot be indexed.
	bool subnodes_named(int parent, const char *name, const std::vector<int> *&nodes);

	// fdt_find_regions through the index; false when the tree holds what
	// the index does not speak (the caller walks the tree instead).
	bool find_regions(char *const inc[], int inc_count, char *const exc_prop[],
			  int exc_prop_count, tree_region region[], int max_regions, int path_len,
			  int add_string_tab, int &ret);

	struct structure;

private:
	structure *index();

	const void *blob_;
	tree_memo *outer_;
	std::vector<std::pair<uint64_t, int>> sound_;
	std::unique_ptr<structure> structure_;
};

// Names of "hash..." and "cipher" subnodes of an image.
bool is_hash_node(const char *name);
bool is_cipher_node(const char *name);

// Calls fn(property, image_name, image_node) for every image that the
// configuration `conf` names: each string of each of its string-list
// properties that is exactly the name of a node under `images`, found by
// `lookup(name)` (fit_image_lookup unless the caller keeps an index). Stops
// at the first non-zero result of fn and returns it; a negative libfdt
// error for a damaged tree; else 0.
template <typename Fn, typename Lookup>
int for_each_named_image(const void *fit, int conf, Fn fn, Lookup lookup)
{
	int prop;
	fdt_for_each_property_offset (prop, fit, conf) {
		const char *prop_name = nullptr;
		int len = 0;
		const char *value = static_cast<const char *>(
			fdt_getprop_by_offset(fit, prop, &prop_name, &len));
		if (!value || !prop_name)
			return len < 0 ? len : -FDT_ERR_BADSTRUCTURE;
		if (len <= 0 || value[len - 1] != '\0')
			continue; // not a string list
		for (int pos = 0; pos < len;) {
			const char *name = value + pos;
			pos += int(std::strlen(name)) + 1;
			if (!*name)
				continue;
			const int image = lookup(name);
			if (image == -FDT_ERR_NOTFOUND)
				continue;
			if (image < 0)
				return image;
			if (const int ret = fn(prop_name, name, image))
				return ret;
		}
	}
	return prop == -FDT_ERR_NOTFOUND ? 0 : prop;
}

template <typename Fn>
int for_each_named_image(const void *fit, int conf, int images, Fn fn)
{
	return for_each_named_image(fit, conf, fn, [&](const char *name) {
		return fit_image_lookup(fit, images, name);
	});
}

} // namespace bw

extern "C" int ecdsa_tree_verify(sign_context *info, const data_region region[], int region_count,
				 const uint8_t *sig, uint32_t sig_len);

extern "C" int hash_calculate(const char *name, const data_region *region, int region_count,
			      uint8_t *checksum);

#endif
