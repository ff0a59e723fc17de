/* SPDX-License-Identifier: BSD-2-Clause */
// Verification of the signatures of FIT images and configurations against
// the required keys of a control tree, which every call is given.
#ifndef BOOTWRIGHT_LIB_FIT_AUTH_H
#define BOOTWRIGHT_LIB_FIT_AUTH_H

#include "fit/fit.h"

namespace bw {

// Told once per signature node checked against a required key node, with
// whether it verified.
using sig_seen_fn = void (*)(void *arg, int sig_noffset, int key_noffset, int verified);

// Tree regions as data regions; with `out` null a zero-filled array is
// allocated, which the caller frees (null when that fails).
data_region *fit_region_make_list(const void *fit, const tree_region *fdt_regions, int count,
				  data_region *out);
// One signature node over one stretch of data: 0 when it verifies, -1
// otherwise with a constant message in *err_msgp.
// The data's digest comes from `digests` where it knows it.
int fit_image_check_sig(const fit_messages *msgs, const void *fit, int noffset, const void *data,
			uint64_t size, const void *key_blob, int required_keynode,
			const char **err_msgp, digest_cache *digests = nullptr);
// The trees come with what has been learnt of them (a memo made for the one
// call will do); the control tree is `keys`. Each check reports its progress
// (a signature's algorithm and key name, "+" or "-", why it failed) to
// `msgs`, as the modules print it.
//
// 0 when every key that `keys` requires for images is satisfied by a
// signature node of the image (or none is required), -1 otherwise;
// *no_sigsp ends at 0 only when a required key was satisfied.
int fit_image_verify_required_sigs_seen(const fit_messages *msgs, tree_memo &fit, int image_noffset,
					const char *data, uint64_t size, tree_memo &keys,
					int *no_sigsp, sig_seen_fn seen, void *arg,
					digest_cache *digests = nullptr);
// 0 when the keys that `keys` (null: none) requires for configurations accept the
// configuration node (or none applies), -1 otherwise.
int fit_config_verify_seen(const fit_messages *msgs, tree_memo &fit, int conf_noffset,
			   tree_memo *keys, sig_seen_fn seen, void *arg);

} // namespace bw

#endif
