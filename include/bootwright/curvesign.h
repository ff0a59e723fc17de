/* SPDX-License-Identifier: BSD-2-Clause */
/* ECDSA over OpenSSL: signing and verification with keys from PEM files,
 * and the public key written into a control tree. Signatures are raw: r then
 * s, each a big-endian number of key_len bytes. */
#ifndef BOOTWRIGHT_CURVESIGN_H
#define BOOTWRIGHT_CURVESIGN_H

#include <stdint.h>

#include "imagelib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Signs the regions with the private key of the request. 0, 1 when the
 * fresh signature does not verify, or a negative errno. Once *sigp is set
 * the buffer is the caller's, to release with free(). */
int ecdsa_sign(sign_context *info, const data_region region[], int region_count, uint8_t **sigp,
	       uint32_t *sig_len);

/* Verifies a raw signature against the public half of the request's
 * private key file: 0 valid, 1 not valid, negative errno on failure. */
int ecdsa_verify(sign_context *info, const data_region region[], int region_count,
		 const uint8_t *sig, uint32_t sig_len);

/* Adds /signature/<key_name> (or "default-key") to `keydest` with
 * "ecdsa,curve", "ecdsa,x-point" and "ecdsa,y-point". Returns the new
 * node's offset, or a negative error. */
int ecdsa_add_verify_data(sign_context *info, void *keydest);

#ifdef __cplusplus
}
#endif

#endif
