/* SPDX-License-Identifier: BSD-2-Clause */
/* Verification of the signatures of FIT images and configurations against
 * the required keys of a control tree. */
#ifndef BOOTWRIGHT_TREEAUTH_H
#define BOOTWRIGHT_TREEAUTH_H

#include <stdint.h>

#include "imagelib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Turns tree regions into data regions. With `out` null a zero-filled
 * array is allocated, which the caller frees; null when that fails. */
data_region *fit_region_make_list(const void *fit, const tree_region *fdt_regions, int count,
				  data_region *out);

/* Checks one signature node over one stretch of data: 0 when it verifies,
 * -1 otherwise with a constant message in *err_msgp. */
int fit_image_check_sig(const void *fit, int noffset, const void *data, uint64_t size,
			const void *key_blob, int required_keynode, const char **err_msgp);

/* 0 when every key that the control tree requires for images is satisfied
 * by a signature node of the image (or none is required), -1 otherwise.
 * *no_sigsp ends at 0 only when at least one required key was satisfied. */
int fit_image_verify_required_sigs(const void *fit, int image_noffset, const char *data,
				   uint64_t size, const void *key_blob, int *no_sigsp);

/* 0 when the keys that the control tree (image_get_host_blob) requires for
 * configurations accept the configuration node (or none applies), -1
 * otherwise. "required-mode" = "any" on /signature accepts the first
 * signature that verifies; otherwise every required key must verify. */
int fit_config_verify(const void *fit, int conf_noffset);

/* What the two walks above tried, for callers that report it: called once
 * per signature node checked against a required key node, with whether it
 * verified. */
typedef void (*fit_sig_seen_fn)(void *arg, int sig_noffset, int key_noffset, int verified);

/* fit_image_verify_required_sigs, telling `seen` (may be null) each try. */
int fit_image_verify_required_sigs_seen(const void *fit, int image_noffset, const char *data,
					uint64_t size, const void *key_blob, int *no_sigsp,
					fit_sig_seen_fn seen, void *arg);

/* fit_config_verify against the control tree `key_blob` given here,
 * telling `seen` (may be null) each try. */
int fit_config_verify_seen(const void *fit, int conf_noffset, const void *key_blob,
			   fit_sig_seen_fn seen, void *arg);

#ifdef __cplusplus
}
#endif

#endif
