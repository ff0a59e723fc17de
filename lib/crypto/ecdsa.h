/* SPDX-License-Identifier: BSD-2-Clause */
// ECDSA over OpenSSL for the image library's signature rows: raw signatures
// (r then s, each a big-endian number of key_len bytes), keys from files or
// tokens, or from the key nodes of a control tree.
#ifndef BOOTWRIGHT_LIB_ECDSA_H
#define BOOTWRIGHT_LIB_ECDSA_H

#include "crypto/crypto.h"

namespace bw {

// Signs the regions with the private key of the request. 0, 1 when the
// fresh signature does not verify, or a negative errno. Once *sigp is set
// the buffer is the caller's, to release with free().
int ecdsa_sign(sign_context *info, const data_region region[], int region_count, uint8_t **sigp,
	       uint32_t *sig_len);
// Verifies against the public half of the request's key file: 0 valid,
// 1 not valid, a negative errno on failure.
int ecdsa_verify_with_file(sign_context *info, const data_region region[], int region_count,
			   const uint8_t *sig, uint32_t sig_len);
// Adds /signature/<key_name> (or "default-key") to `keydest` with
// "ecdsa,curve", "ecdsa,x-point" and "ecdsa,y-point": the new node's
// offset, or a negative error.
int ecdsa_add_verify_data(sign_context *info, void *keydest);

} // namespace bw

#endif
