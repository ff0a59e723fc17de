// SPDX-License-Identifier: BSD-2-Clause
// The module's fixed interface over the library's signature verification;
// the one call without a control tree takes the platform's.
#include "treeauth.h"

#include "fit/fit_auth.h"
#include "modules/platform.h"

// Forwards signature checks to the bw functions, with the process's streams as the message sink
// where one is taken. The shorter verifying calls go through their _seen forms with a null
// callback, and those wrap the FIT and the key tree in memos that last for one call, so nothing
// learned about a tree is carried into the next.
extern "C" data_region *fit_region_make_list(const void *fit, const tree_region *fdt_regions,
					     int count, data_region *out)
{
	return bw::fit_region_make_list(fit, fdt_regions, count, out);
}

extern "C" int fit_image_check_sig(const void *fit, int noffset, const void *data, uint64_t size,
				   const void *key_blob, int required_keynode,
				   const char **err_msgp)
{
	return bw::fit_image_check_sig(bw::process_streams(), fit, noffset, data, size, key_blob,
				       required_keynode, err_msgp);
}

extern "C" int fit_image_verify_required_sigs(const void *fit, int image_noffset, const char *data,
					      uint64_t size, const void *key_blob, int *no_sigsp)
{
	return fit_image_verify_required_sigs_seen(fit, image_noffset, data, size, key_blob,
						   no_sigsp, nullptr, nullptr);
}

extern "C" int fit_image_verify_required_sigs_seen(const void *fit, int image_noffset,
						   const char *data, uint64_t size,
						   const void *key_blob, int *no_sigsp,
						   fit_sig_seen_fn seen, void *arg)
{
	bw::tree_memo fit_memo(fit), keys(key_blob);
	return bw::fit_image_verify_required_sigs_seen(bw::process_streams(), fit_memo,
						       image_noffset, data, size, keys, no_sigsp,
						       seen, arg);
}

// The control tree is whatever image_set_host_blob stored last, read afresh on each call; before
// the first store it is null.
extern "C" int fit_config_verify(const void *fit, int conf_noffset)
{
	return fit_config_verify_seen(fit, conf_noffset, image_get_host_blob(), nullptr, nullptr);
}

extern "C" int fit_config_verify_seen(const void *fit, int conf_noffset, const void *key_blob,
				      fit_sig_seen_fn seen, void *arg)
{
	bw::tree_memo fit_memo(fit), keys(key_blob);
	// A null key_blob goes down as a null pointer, not as a memo over nothing, so the callee can
	// tell that there is no control tree.
	return bw::fit_config_verify_seen(bw::process_streams(), fit_memo, conf_noffset,
					  key_blob ? &keys : nullptr, seen, arg);
}
