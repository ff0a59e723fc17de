// SPDX-License-Identifier: BSD-2-Clause
// An optional stand-in for the signature operations of the verification
// targets: with BW_FUZZ_CHEAP_SIGNATURES=1 in the environment a signature
// "verifies" when its first byte equals the first byte of the digest of
// the regions. The regions are still hashed, so the walks that choose them
// are exercised, but an input costs microseconds instead of an RSA
// exponentiation, and the fuzzer reaches both verdicts easily.
// Linked with -Wl,--wrap for rsa_verify and ecdsa_tree_verify.
#include "imagelib.h"

#include <cstdlib>
#include <cstring>

extern "C" {
int __real_rsa_verify(sign_context *info, const data_region *region, int region_count,
		      const uint8_t *sig, uint32_t sig_len);
int __real_ecdsa_tree_verify(sign_context *info, const data_region region[], int region_count,
			     const uint8_t *sig, uint32_t sig_len);
}

namespace {

bool cheap()
{
	static const bool on = [] {
		const char *v = std::getenv("BW_FUZZ_CHEAP_SIGNATURES");
		return v && std::strcmp(v, "1") == 0;
	}();
	return on;
}

int cheap_verify(sign_context *info, const data_region *region, int region_count,
		 const uint8_t *sig, uint32_t sig_len)
{
	uint8_t digest[64];
	if (!info->hash_algo || info->hash_algo->digest_len > int32_t(sizeof(digest)))
		return -1;
	if (info->hash_algo->calculate(info->hash_algo->name, region, region_count, digest))
		return -1;
	return sig_len > 0 && sig[0] == digest[0] ? 0 : -1;
}

} // namespace

extern "C" int __wrap_rsa_verify(sign_context *info, const data_region *region, int region_count,
				 const uint8_t *sig, uint32_t sig_len)
{
	if (cheap())
		return cheap_verify(info, region, region_count, sig, sig_len);
	return __real_rsa_verify(info, region, region_count, sig, sig_len);
}

extern "C" int __wrap_ecdsa_tree_verify(sign_context *info, const data_region region[],
					int region_count, const uint8_t *sig, uint32_t sig_len)
{
	if (cheap())
		return cheap_verify(info, region, region_count, sig, sig_len);
	return __real_ecdsa_tree_verify(info, region, region_count, sig, sig_len);
}
