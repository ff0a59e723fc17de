// SPDX-License-Identifier: BSD-2-Clause
// The module's fixed interface over the library's ECDSA.
#include "curvesign.h"

#include "crypto/ecdsa.h"
#include "modules/platform.h"

// Passes each call to its bw counterpart on a local copy of the request, in which with_platform
// fills in the platform's key session and message sink where the caller gave none. The caller's
// record stays unchanged; info must not be null, because it is dereferenced for the copy.
extern "C" int ecdsa_sign(sign_context *info, const data_region region[], int region_count,
			  uint8_t **sigp, uint32_t *sig_len)
{
	sign_context request = bw::with_platform(info);
	return bw::ecdsa_sign(&request, region, region_count, sigp, sig_len);
}

extern "C" int ecdsa_verify(sign_context *info, const data_region region[], int region_count,
			    const uint8_t *sig, uint32_t sig_len)
{
	sign_context request = bw::with_platform(info);
	return bw::ecdsa_verify_with_file(&request, region, region_count, sig, sig_len);
}

extern "C" int ecdsa_add_verify_data(sign_context *info, void *keydest)
{
	sign_context request = bw::with_platform(info);
	return bw::ecdsa_add_verify_data(&request, keydest);
}
