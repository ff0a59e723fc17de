// SPDX-License-Identifier: BSD-2-Clause
// The images of a FIT as a loader sees them: exact look-ups by name, the
// images a configuration names, whether a configuration signature covers
// them, and where each image's data lies.
#include "fit/fit.h"

#include <libfdt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace bw {

// Only the first four characters are compared, so "hash", "hash-1" and "hash@1" all count. A name
// with a unit address thus gets as far as hash_matches, which refuses it, instead of being skipped
// unnoticed.
bool is_hash_node(const char *name)
{
	return std::strncmp(name, "hash", 4) == 0;
}

// The whole name must match, unlike the prefix test for hash nodes: "cipher-1" is no cipher node.
bool is_cipher_node(const char *name)
{
	return std::strcmp(name, "cipher") == 0;
}

} // namespace bw

namespace {

// A 32-bit big-endian property: true when present with exactly four bytes;
// `present` tells an absent property from a malformed one.
bool u32_prop(const void *fit, int node, const char *name, uint32_t &value, bool &present)
{
	int len = 0;
	const void *p = fdt_getprop(fit, node, name, &len);
	// Set before the length is tested, so that a property of the wrong size yields false with
	// `present` true. `value` is then left as the caller had it.
	present = p != nullptr;
	if (!p || len != 4)
		return false;
	value = fdt32_ld(static_cast<const fdt32_t *>(p));
	return true;
}

// Hashes that authenticate; crc32 and md5 are integrity checks at most.
constexpr const char *crypto_hashes[] = {"sha1", "sha256", "sha384", "sha512"};

// The comparison is exact and case-sensitive: "SHA256" is not accepted here, and hash_digest
// answers it with -ENOENT.
bool is_crypto_hash(const char *algo)
{
	for (const char *name : crypto_hashes)
		if (std::strcmp(algo, name) == 0)
			return true;
	return false;
}

} // namespace

// Looks at the names and algorithms only. A node without a value counts too, and no digest is
// checked; a walk that breaks off in a damaged tree gives 0, the same as no such hash.
extern "C" int fit_image_has_crypto_hash(const void *fit, int image)
{
	int sub;
	fdt_for_each_subnode (sub, fit, image) {
		const char *name = fdt_get_name(fit, sub, nullptr);
		const char *algo = bw::fdt_string_prop(fit, sub, "algo");
		if (name && bw::is_hash_node(name) && algo && is_crypto_hash(algo))
			return 1;
	}
	return 0;
}

// Writes the digest and returns its length in bytes, or a negative errno: -ENOENT for an unknown
// algorithm, -EFBIG for too much data, -EIO when the computation fails. `digest` must have room
// for the longest result; hash_matches passes EVP_MAX_MD_SIZE bytes.
int bw::hash_digest(digest_cache *cache, const char *algo, const void *data, uint64_t size,
		    uint8_t *digest)
{
	// crc32 is handled before the size limit below, which therefore does not apply to it. The
	// running value starts as all ones, is inverted at the end and is stored big-endian, as the
	// tree stores its numbers.
	if (std::strcmp(algo, "crc32") == 0) {
		const fdt32_t be = cpu_to_fdt32(
			~bw::crc32_update(0xffffffffu, static_cast<const uint8_t *>(data), size));
		std::memcpy(digest, &be, 4);
		return 4;
	}
	if (!is_crypto_hash(algo) && std::strcmp(algo, "md5") != 0)
		return -ENOENT;
	// One data region carries a signed 32-bit size.
	if (size > uint64_t(INT32_MAX))
		return -EFBIG;
	const data_region region = {data, int32_t(size)};
	if (cache ? cache->digest(algo, &region, 1, digest)
		  : hash_calculate(algo, &region, 1, digest))
		return -EIO;
	// The length follows from the algorithm, for example 32 for sha256 and 16 for md5.
	return EVP_MD_get_size(EVP_get_digestbyname(algo));
}

extern "C" int fit_hash_digest(const char *algo, const void *data, uint64_t size, uint8_t *digest)
{
	return bw::hash_digest(nullptr, algo, data, size, digest);
}

namespace {

// Checks one hash node: 0, or with the reason -FIT_ERR_MISMATCH for a value
// that is not the data's, -FIT_ERR_INVALID for a node that cannot be checked,
// -FIT_ERR_IO for a digest that cannot be computed.
int hash_matches(bw::digest_cache *cache, const void *fit, int node, const char *name,
		 const void *data, uint64_t size, bool &crypto, char *reason, int reason_len)
{
	const char *algo = bw::fdt_string_prop(fit, node, "algo");
	int value_len = 0;
	const auto *value =
		static_cast<const uint8_t *>(fdt_getprop(fit, node, "value", &value_len));
	// Fills in the reason and passes the error through, so each check below is a single return.
	// The result reads "hash node 'hash-1' (sha256) does not match the data"; without an algo the
	// bracketed part is dropped.
	auto refuse = [&](const char *what, int err = -FIT_ERR_INVALID) {
		std::snprintf(reason, size_t(reason_len), "hash node '%s'%s%s%s %s", name,
			      algo ? " (" : "", algo ? algo : "", algo ? ")" : "", what);
		return err;
	};
	if (std::strchr(name, '@'))
		return refuse("carries a unit address", -FIT_ERR_UNIT_ADDRESS);
	if (!algo)
		return refuse("has no algo");
	if (!value)
		return refuse("has no value");
	uint8_t digest[EVP_MAX_MD_SIZE];
	// Set before the value is compared, so it says nothing about a match by itself. The caller
	// counts it only after a return of 0.
	crypto = is_crypto_hash(algo);
	const int digest_len = bw::hash_digest(cache, algo, data, size, digest);
	// This code has to be picked out before the general test for negative results, which would
	// report it as a failed computation.
	if (digest_len == -ENOENT)
		return refuse("has an unknown algo");
	if (digest_len < 0)
		return refuse("cannot be computed over the data", -FIT_ERR_IO);
	// The lengths are compared first because CRYPTO_memcmp reads digest_len bytes from both sides;
	// a shorter value would be read past its end.
	if (value_len != digest_len || CRYPTO_memcmp(value, digest, size_t(digest_len)) != 0)
		return refuse("does not match the data", -FIT_ERR_MISMATCH);
	return 0;
}

} // namespace

// Returns how many hash nodes were checked, all of them matching, or the negative error of the
// first that failed. An image with no hash nodes gives 0, so a caller that needs authentication
// must look at `crypto_matched` and not just for the absence of an error.
int bw::image_check_hashes(digest_cache *cache, const void *fit, int node, const void *data,
			   uint64_t size, int skip_unfilled, int *crypto_matched, char *reason,
			   int reason_len)
{
	*crypto_matched = 0;
	int count = 0;
	int sub;
	fdt_for_each_subnode (sub, fit, node) {
		const char *name = fdt_get_name(fit, sub, nullptr);
		if (!name) {
			std::snprintf(reason, size_t(reason_len), "damaged tree");
			return -FIT_ERR_BAD_TREE;
		}
		if (!bw::is_hash_node(name))
			continue;
		// Nodes still without a value are left out of the count as well, so an image whose hashes
		// are all unfilled returns 0 when `skip_unfilled` is set.
		if (skip_unfilled && !fdt_getprop(fit, sub, "value", nullptr))
			continue;
		count++;
		bool crypto = false;
		if (const int ret = hash_matches(cache, fit, sub, name, data, size, crypto, reason,
						 reason_len))
			return ret;
		*crypto_matched += crypto ? 1 : 0;
	}
	// The loop ends with a libfdt error in `sub`. Only "not found" means that the subnodes ran
	// out; anything else means some hash nodes may have gone unchecked.
	if (sub != -FDT_ERR_NOTFOUND) {
		std::snprintf(reason, size_t(reason_len), "damaged tree");
		return -FIT_ERR_BAD_TREE;
	}
	return count;
}

extern "C" int fit_image_check_hashes(const void *fit, int node, const void *data, uint64_t size,
				      int skip_unfilled, int *crypto_matched, char *reason,
				      int reason_len)
{
	return bw::image_check_hashes(nullptr, fit, node, data, size, skip_unfilled, crypto_matched,
				      reason, reason_len);
}

namespace {

constexpr int max_hashed_nodes = 100;
constexpr int region_path_len = 200;

} // namespace

// Turns the node list of a signature into the byte regions it covers, with the strings block added
// last when "hashed-strings" is present. The result may exceed `max`, in which case not all
// regions were stored, so the caller must compare the two before using the array.
int bw::config_sig_regions(tree_memo *memo, const void *fit, int sig, tree_region *regions, int max)
{
	int len = 0;
	const char *list = static_cast<const char *>(fdt_getprop(fit, sig, "hashed-nodes", &len));
	// The last byte must be a terminator, or the final string would run on past the property.
	if (!list || len <= 0 || list[len - 1] != '\0')
		return -EINVAL;
	char *paths[max_hashed_nodes];
	int count = 0;
	// Returning true stops the walk and becomes its result. Exactly 100 paths pass; the 101st sets
	// too_many before anything is written beyond the array.
	const bool too_many = bw::for_each_string(list, len, [&](const char *p) {
		if (count == max_hashed_nodes)
			return true;
		// The entries point into the tree itself, so nothing needs freeing. The cast is there for
		// the parameter type of the region finder.
		paths[count++] = const_cast<char *>(p);
		return false;
	});
	if (too_many)
		return -EINVAL;
	char path[region_path_len];
	// Both branches get the same paths, excluded properties and path limit. The index needs only
	// the size of the buffer, while fdt_find_regions also uses the buffer as working space.
	const int n = memo ? memo->index().regions(paths, count, bw::image_data_props(), 4, regions,
						   max, sizeof(path), 0)
			   : fdt_find_regions(fit, paths, count, bw::image_data_props(), 4, regions,
					      max, path, sizeof(path), 0);
	if (n < 0)
		return bw::from_fdt(n);
	int strings_len = 0;
	const auto *strings =
		static_cast<const uint8_t *>(fdt_getprop(fit, sig, "hashed-strings", &strings_len));
	if (!strings)
		return n;
	if (strings_len < 8)
		return -EINVAL;
	// The second 32-bit cell is the size of the strings region. The first is not used: the region
	// starts where the header places the strings block.
	const uint32_t size = fdt32_ld(reinterpret_cast<const fdt32_t *>(strings + 4));
	// The sum is made in 64 bits because it could wrap in 32: 0x1000 + 0xffffffff would become
	// 0xfff and pass.
	if (uint64_t(fdt_off_dt_strings(fit)) + size > fdt_totalsize(fit))
		return -EINVAL;
	// The strings region is counted even when there is no room to store it, which lets the caller
	// notice the overflow.
	if (n < max)
		regions[n] = {int32_t(fdt_off_dt_strings(fit)), size};
	return n + 1;
}

extern "C" int fit_config_sig_regions(const void *fit, int sig, tree_region *regions, int max)
{
	return bw::config_sig_regions(nullptr, fit, sig, regions, max);
}

extern "C" int fit_scope_sig_regions(fit_tree_scope *scope, const void *fit, int sig,
				     tree_region *regions, int max)
{
	return bw::config_sig_regions(bw::memo_of(scope, fit), fit, sig, regions, max);
}

int bw::image_lookup(tree_memo *memo, const void *fit, int images, const char *name)
{
	// A tree that stays as it is answers from its index.
	if (memo) {
		const bw::region_index &index = memo->index();
		// An index that could not be built is passed over, and the walk below finds the answer or
		// the error itself.
		if (!index.error()) {
			// The index numbers nodes in its own way, so the offset is translated on the way in
			// and the result back to an offset on the way out.
			const int parent = index.node_at(images);
			const int node = parent < 0 ? -1 : index.child(parent, name);
			return node < 0 ? -FIT_ERR_NOT_FOUND : index.offset_of(node);
		}
	}
	int node;
	fdt_for_each_subnode (node, fit, images) {
		const char *node_name = fdt_get_name(fit, node, nullptr);
		if (!node_name)
			return -FIT_ERR_BAD_TREE;
		// A full comparison is used because libfdt's own subnode look-up lets "kernel" match
		// "kernel@1".
		if (std::strcmp(node_name, name) == 0)
			return node;
	}
	return bw::from_fdt(node);
}

extern "C" int fit_image_lookup(const void *fit, int images, const char *name)
{
	return bw::image_lookup(nullptr, fit, images, name);
}

extern "C" int fit_scope_image_lookup(fit_tree_scope *scope, const void *fit, int images,
				      const char *name)
{
	return bw::image_lookup(bw::memo_of(scope, fit), fit, images, name);
}

namespace {

// A path as the region finder and a loader both read it one way: from the
// root, no empty name (no doubled or trailing '/'), no "." or "..".
bool canonical_path(const char *path)
{
	if (path[0] != '/')
		return false;
	if (path[1] == '\0')
		return true;
	// Takes one name per turn. "/images/" gives "images" and then an empty name at the terminator,
	// so it is refused; "/images/k" ends after "k" with true.
	for (const char *p = path + 1;;) {
		const char *end = std::strchr(p, '/');
		const std::string_view name(p, end ? size_t(end - p) : std::strlen(p));
		if (name.empty() || name == "." || name == "..")
			return false;
		if (!end)
			return true;
		p = end + 1;
	}
}

// Checks that a signature's paths cover what a loader will use. run turns the paths into index
// node numbers and sorts them, and the later steps search that list. `bound_` points into the
// object's own storage, so an object must not be copied once run has filled it, and the tree and
// index must outlive it.
class coverage_check {
public:
	coverage_check(const void *fit, const bw::region_index &index, char *reason, int reason_len)
		: fit_(fit), index_(index), reason_(reason), reason_len_(reason_len)
	{
	}

	// 0; 1 or 2 with the reason; or a negative libfdt error.
	int run(int conf, char *const paths[], int count)
	{
		if (size_t(count) > small_.size())
			large_.resize(size_t(count));
		int *const nodes = large_.empty() ? small_.data() : large_.data();
		for (int i = 0; i < count; i++) {
			const char *path = paths[i];
			if (!canonical_path(path))
				return fail("lists '" + bw::printable(path) +
						    "', which is no canonical path",
					    unbound);
			const int node = index_.find(path);
			if (node < 0)
				return fail("lists '" + bw::printable(path) +
						    "', which names no node",
					    unbound);
			// The two look-ups must agree, or the signature would vouch for one node while the
			// loader used another.
			if (index_.find_as_loader(path) != node)
				return fail(
					"lists '" + bw::printable(path) +
						"', where a loader finds another node than the one "
						"signed",
					unbound);
			nodes[i] = node;
		}
		// bound() uses a binary search, which needs the order. A path listed twice does no more
		// than repeat a number.
		std::sort(nodes, nodes + count);
		bound_ = {nodes, size_t(count)};

		// Node 0 is the root.
		if (!bound(0))
			return fail("does not cover /");
		const char *conf_name = fdt_get_name(fit_, conf, nullptr);
		if (!conf_name)
			return -FDT_ERR_BADSTRUCTURE;
		const int confs = index_.child_as_loader(0, "configurations");
		// The loader's look-up by name must lead back to this very node; otherwise the
		// configuration checked here would not be the one loaded.
		const int conf_node = index_.node_at(conf);
		if (conf_node < 0 || confs < 0 ||
		    index_.child_as_loader(confs, conf_name) != conf_node)
			return fail("covers a configuration that a loader does not find at "
				    "/configurations/" +
				    bw::printable(conf_name));
		if (!bound(conf_node))
			return fail("does not cover /configurations/" + bw::printable(conf_name));
		return images_covered(conf);
	}

private:
	// True only for a node that is listed itself. A listed parent is not enough: "/images" does
	// not cover "/images/kernel".
	bool bound(int node) const
	{
		return std::binary_search(bound_.begin(), bound_.end(), node);
	}

	// The positive results of run: 1 when a needed node is missing from the list, 2 when a listed
	// path does not settle on one node. Negative results stay free for libfdt errors.
	static constexpr int left_out = 1, unbound = 2;

	int fail(const std::string &why, int code = left_out)
	{
		if (reason_ && reason_len_ > 0)
			std::snprintf(reason_, size_t(reason_len_), "%s", why.c_str());
		return code;
	}

	// Each image that a string property of the configuration names, as a
	// loader finds it under /images, with its hash and cipher subnodes.
	int images_covered(int conf)
	{
		const int images = index_.child_as_loader(0, "images");
		if (images < 0)
			return 0;
		int prop;
		// All properties are examined, whatever their names. A string that matches no image is
		// ignored, but any that does match makes that image required, even in a property meant as
		// plain text.
		fdt_for_each_property_offset (prop, fit_, conf) {
			int len = 0;
			const char *value = static_cast<const char *>(
				fdt_getprop_by_offset(fit_, prop, nullptr, &len));
			// `len` normally holds the error here. A null value with a length of zero or more must
			// not be returned as it is, since 0 would mean covered.
			if (!value)
				return len < 0 ? len : -FDT_ERR_BADSTRUCTURE;
			if (len <= 0 || value[len - 1] != '\0')
				continue; // not a string list
			// The callback can only say whether to stop, so the actual result is carried out
			// through `ret`.
			int ret = 0;
			bw::for_each_string(value, len, [&](std::string_view name) {
				const int image =
					name.empty() ? -1 : index_.child_as_loader(images, name);
				if (image >= 0)
					ret = image_covered(image, name);
				return ret != 0;
			});
			if (ret)
				return ret;
		}
		return prop == -FDT_ERR_NOTFOUND ? 0 : prop;
	}

	int image_covered(int image, std::string_view name)
	{
		const std::string path = "/images/" + bw::printable(name);
		if (!bound(image))
			return fail("does not cover " + path);
		int sub;
		fdt_for_each_subnode (sub, fit_, index_.offset_of(image)) {
			const char *sub_name = fdt_get_name(fit_, sub, nullptr);
			if (!sub_name)
				return -FDT_ERR_BADSTRUCTURE;
			if (!bw::is_hash_node(sub_name) && !bw::is_cipher_node(sub_name))
				continue;
			// Listed nodes are never negative, so a subnode the index does not know counts as not
			// covered.
			if (!bound(index_.node_at(sub)))
				return fail("does not cover " + path + "/" +
					    bw::printable(sub_name));
		}
		return sub == -FDT_ERR_NOTFOUND ? 0 : sub;
	}

	const void *fit_;
	const bw::region_index &index_;
	char *reason_;
	int reason_len_;
	// The nodes the paths name, sorted; a signature's list of up to 100
	// paths needs no heap.
	std::array<int, 128> small_;
	std::vector<int> large_;
	std::span<const int> bound_;
};

} // namespace

int bw::config_check_coverage(tree_memo *memo, const void *fit, int conf, char *const paths[],
			      int count, char *missing, int missing_len)
{
	// Cleared first, so that a libfdt error, which writes no reason, does not leave old text
	// behind.
	if (missing && missing_len > 0)
		missing[0] = '\0';
	region_index own;
	if (!memo)
		own.build(fit);
	const region_index &index = memo ? memo->index() : own;
	// Unlike image_lookup, there is no fallback walk: without a usable index the check ends in an
	// error.
	if (index.error())
		return bw::from_fdt(index.error());
	return bw::from_fdt(
		coverage_check(fit, index, missing, missing_len).run(conf, paths, count));
}

extern "C" int fit_config_check_coverage(const void *fit, int conf, char *const paths[], int count,
					 char *missing, int missing_len)
{
	return bw::config_check_coverage(nullptr, fit, conf, paths, count, missing, missing_len);
}

extern "C" int fit_scope_check_coverage(fit_tree_scope *scope, const void *fit, int conf,
					char *const paths[], int count, char *missing,
					int missing_len)
{
	return bw::config_check_coverage(bw::memo_of(scope, fit), fit, conf, paths, count, missing,
					 missing_len);
}
// Properties are read from `fit`, while external data is located in `file`. On success `loc`
// points into one of these buffers without copying, so that buffer must outlive it; on failure
// `loc` stays zeroed and `problem` names the cause.
extern "C" int fit_image_find_data(const void *fit, int node, const void *file, uint64_t file_size,
				   fit_data_location *loc, const char **problem)
{
	*problem = nullptr;
	*loc = {};
	int len = 0;
	const void *inline_data = fdt_getprop(fit, node, "data", &len);
	uint32_t offset = 0, position = 0, size = 0;
	bool has_offset, has_position, has_size;
	const bool offset_ok = u32_prop(fit, node, "data-offset", offset, has_offset);
	const bool position_ok = u32_prop(fit, node, "data-position", position, has_position);
	const bool size_ok = u32_prop(fit, node, "data-size", size, has_size);

	// Presence is counted, not validity, so a malformed data-offset beside inline data is still a
	// conflict.
	if (int(inline_data != nullptr) + int(has_offset) + int(has_position) > 1) {
		*problem = "more than one of data, data-offset and data-position";
		return -EINVAL;
	}
	if (inline_data) {
		if (len < 0) {
			*problem = "unreadable data property";
			return -EINVAL;
		}
		loc->kind = FIT_DATA_INLINE;
		loc->data = inline_data;
		loc->size = uint64_t(len);
		// For inline data the start counts from `fit`; for external data it counts from `file`.
		loc->start = uint64_t(static_cast<const uint8_t *>(inline_data) -
				      static_cast<const uint8_t *>(fit));
		return 0;
	}
	if (!has_offset && !has_position) {
		*problem = "no data";
		return -ENODATA;
	}
	if ((has_offset && !offset_ok) || (has_position && !position_ok) ||
	    (has_size && !size_ok)) {
		*problem = "data-offset, data-position or data-size is not a 32-bit number";
		return -EINVAL;
	}
	if (!has_size) {
		*problem = "external data without data-size";
		return -EINVAL;
	}
	// The size is tested first so that the header is not read from a file too short to hold one.
	if (file_size < sizeof(fdt_header) || fdt_totalsize(file) > file_size) {
		*problem = "the file is shorter than its tree";
		return -EINVAL;
	}
	// data-offset counts from the end of the tree rounded up to four bytes, data-position from the
	// start of the file. With a tree of 1001 bytes, data-offset 0 means byte 1004.
	const uint64_t tree_end = (uint64_t(fdt_totalsize(file)) + 3) & ~uint64_t(3);
	const uint64_t start = has_position ? uint64_t(position) : tree_end + offset;
	// Data that overlaps the tree would let one byte be both signed tree and
	// image data; a loader reads it from after the tree only.
	if (start < fdt_totalsize(file)) {
		*problem = "external data overlaps the tree";
		return -EINVAL;
	}
	// Once start is known to lie within the file, the subtraction cannot wrap. In a file of 5000
	// bytes with start 4096, a size of 904 fits and 905 does not.
	if (start > file_size || file_size - start < size) {
		*problem = "external data lies outside the file";
		return -EINVAL;
	}
	loc->kind = has_position ? FIT_DATA_POSITION : FIT_DATA_OFFSET;
	loc->data = static_cast<const uint8_t *>(file) + start;
	loc->size = size;
	loc->start = start;
	return 0;
}
