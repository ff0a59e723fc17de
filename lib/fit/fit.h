/* SPDX-License-Identifier: BSD-2-Clause */
// What the image library's FIT sources share: the names of an image's
// subnodes and the walk over the images a configuration names. Sits on the
// crypto and tree layers. Not installed.
#ifndef BOOTWRIGHT_LIB_FIT_H
#define BOOTWRIGHT_LIB_FIT_H

#include "crypto/crypto.h"

#include <cstring>

namespace bw {

// The properties that hold or place an image's data, which a configuration
// signature leaves out: the image's hash nodes stand for the data. As the
// region finder takes them (it never writes through them).
inline char *const *image_data_props()
{
	static constexpr const char *names[] = {"data", "data-size", "data-position",
						"data-offset"};
	return const_cast<char *const *>(names);
}

// fit_config_sig_regions, fit_image_lookup and fit_config_check_coverage,
// answered from `memo` (of `fit`) when it is given.
int config_sig_regions(tree_memo *memo, const void *fit, int sig, tree_region *regions, int max);
int image_lookup(tree_memo *memo, const void *fit, int images, const char *name);
int config_check_coverage(tree_memo *memo, const void *fit, int conf, char *const paths[],
			  int count, char *missing, int missing_len);

// fit_hash_digest and fit_image_check_hashes, answered from `cache` where
// it knows the digest (null: hash every time).
int hash_digest(digest_cache *cache, const char *algo, const void *data, uint64_t size,
		uint8_t *digest);
int image_check_hashes(digest_cache *cache, const void *fit, int node, const void *data,
		       uint64_t size, int skip_unfilled, int *crypto_matched, char *reason,
		       int reason_len);

// fit_add_verification_data and fit_sign, opening keys in the session
// `keys` (null, or a request without one: a session for the one run) and
// telling `msgs` (the request's `messages`) what goes wrong.
int add_verification_data(key_session *keys, const fit_messages *msgs, const char *key_dir,
			  const char *key_file, void *keydest, void *fit, const char *require_keys,
			  struct signing_summary *summary);
int sign_fit(const fit_sign_request *req);

// Names of "hash..." and "cipher" subnodes of an image.
bool is_hash_node(const char *name);
bool is_cipher_node(const char *name);

// Calls fn(property, image_name, image_node) for every image that the
// configuration `conf` names: each string of each of its string-list
// properties that is exactly the name of a node under `images`, found by
// `lookup(name)` (fit_image_lookup unless the caller keeps an index). Stops
// at the first non-zero result of fn and returns it; a negative fit_error
// for a damaged tree; else 0. `lookup` answers -FIT_ERR_NOT_FOUND for a
// name that is no image.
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
			return -FIT_ERR_BAD_TREE;
		if (len <= 0 || value[len - 1] != '\0')
			continue; // not a string list
		int ret = 0;
		for_each_string(value, len, [&](const char *name) {
			if (!*name)
				return false;
			const int image = lookup(name);
			if (image == -FIT_ERR_NOT_FOUND)
				return false;
			ret = image < 0 ? image : fn(prop_name, name, image);
			return ret != 0;
		});
		if (ret)
			return ret;
	}
	return prop == -FDT_ERR_NOTFOUND ? 0 : from_fdt(prop);
}

template <typename Fn>
int for_each_named_image(const void *fit, int conf, int images, Fn fn)
{
	return for_each_named_image(fit, conf, fn, [&](const char *name) {
		return fit_image_lookup(fit, images, name);
	});
}

} // namespace bw

#endif
