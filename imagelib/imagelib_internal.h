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
#include <string_view>
#include <unordered_map>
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

// Text from a tree as a message may show it: what is not printable ASCII,
// and the quote and backslash, are written as \xNN, so that a name cannot
// forge lines, quotes or terminal codes.
std::string printable(std::string_view text);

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

// The curves whose ECDSA signatures a loader verifies, by the names that
// "ecdsa,curve" holds (OpenSSL's short names), and the two named for a
// message.
bool loader_curve(const char *curve);
extern const char loader_curves[];

// Why key node `node` of control tree `blob` is no key a loader can use, or
// the empty string when it is one: RSA numbers that disagree with each
// other (rsa,r-squared and rsa,n0-inverse not those of rsa,modulus), an
// exponent below 3 or even, a curve other than P-256 and P-384, a point off
// its curve. Every reader of key nodes asks this, verification first of
// all, so that such a node never counts.
std::string key_node_problem(const void *blob, int node);

// Why a loader could not verify with `key` (an ECDSA key on another curve
// than P-256 or P-384, an RSA key whose exponent is below 3, even or wider
// than 64 bits), as words that follow the key's name; empty when it could.
std::string key_refusal(EVP_PKEY *key);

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

// What the region finder knows of a tree: one walk of its structure block
// gives every node's tags, own properties and NOPs, and its children, and
// every question about paths and covered bytes is answered from that.
// A path is the node names from the root joined by '/' ("/" for the root);
// a tree in which two nodes could share a path (an empty name, a name that
// holds '/', two siblings of one name) is refused, so that a path names one
// node or none. Paths are never stored: a chain of 200,000 nodes costs its
// nodes, not the sum of their paths.
class region_index {
public:
	// 0, or the negative libfdt error for which the tree is refused.
	int build(const void *fdt);
	int error() const
	{
		return error_;
	}

	// The node at `path`, matched name by name exactly as the region
	// finder matches a listed path; -1 when it names none (a path that is
	// not canonical names none).
	int find(const char *path) const;
	// The node a loader finds at the canonical `path` with the tree
	// library's look-up: at each step the first child named exactly so,
	// or, for a name without '@', the first whose name is that name
	// followed by '@' and a unit address, whichever comes first. -1 when
	// none.
	int find_as_loader(const char *path) const;
	// The child of node `parent` named exactly `name`, or -1.
	int child(int parent, std::string_view name) const;
	// The child of node `parent` that a loader's look-up of `name` finds.
	int child_as_loader(int parent, std::string_view name) const;
	// The node whose begin tag is at structure offset `offset`, or -1.
	int node_at(int offset) const;
	// The structure offset of node `node` (libfdt's node offset).
	int offset_of(int node) const
	{
		return nodes_[size_t(node)].offset;
	}

	// fdt_find_regions over the index.
	int regions(char *const inc[], int inc_count, char *const exc_prop[], int exc_prop_count,
		    tree_region region[], int max_regions, int path_len, int add_string_tab) const;

private:
	struct node {
		int offset;           // of the begin tag, from the structure block
		int begin, begin_end; // the begin tag with its name, in the blob
		int end_tag = 0;      // the end tag, in the blob
		int parent;
		int last = 0; // the last node of its subtree
		int first_child = -1, last_child = -1, next_sibling = -1;
		int first_own = -1, last_own = -1; // own properties and NOPs
	};
	struct own_tag {
		int start, end;
		const char *prop_name; // null for a NOP
		int next = -1;
	};
	struct child_key {
		int parent;
		std::string_view name;
		bool operator==(const child_key &) const = default;
	};
	struct child_hash {
		size_t operator()(const child_key &k) const
		{
			return std::hash<std::string_view>()(k.name) * 31 + size_t(k.parent);
		}
	};

	void add_own(int node, int start, int end, const char *prop_name);
	struct cover_request;
	void cover(const cover_request &r, int n, bool parent_listed) const;
	template <typename Step>
	int walk_path(const char *path, Step step) const;

	const void *fdt_ = nullptr;
	int error_ = -FDT_ERR_BADSTRUCTURE;
	std::vector<node> nodes_;
	std::vector<own_tag> own_;
	std::unordered_map<child_key, int, child_hash> children_;
	// For each parent and name before '@', the first child whose name
	// carries a unit address: what a look-up without one may also find.
	std::unordered_map<child_key, int, child_hash> first_with_unit_;
	size_t longest_path_ = 0;
	int end_start_ = 0, end_end_ = 0;
	bool strings_inside_ = false; // the strings block begins before END ends
};

// While one lives, what the image library learns of the tree `blob` on this
// thread is kept for the next question: whether it is sound, and its region
// index, so that checking many configurations costs one walk of the tree
// rather than one walk each. Only for a tree that does not change while it
// lives, or whose owner calls forget() after each change.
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

	// The tree's region index, made at the first question.
	const region_index &index();

private:
	const void *blob_;
	tree_memo *outer_;
	std::vector<std::pair<uint64_t, int>> sound_;
	std::unique_ptr<region_index> index_;
};

// The region index of `fdt`: the memo's when one lives, else made into
// `own` and returned.
const region_index &region_index_of(const void *fdt, region_index &own);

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
