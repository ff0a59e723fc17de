// SPDX-License-Identifier: BSD-2-Clause
// The module's fixed interface over the library's Montgomery exponentiation.
#include "bigpow.h"

#include "crypto/montgomery.h"

extern "C" int bigpow_sw(const uint8_t *in, uint32_t len, const modexp_key *key, uint8_t *out)
{
	if (!key)
		return bw::rsa_raise(in, len, nullptr, out);
	const bw::rsa_public_numbers numbers = {key->r_squared, key->modulus, key->exponent,
						key->n0inv, key->bit_count};
	return bw::rsa_raise(in, len, &numbers, out);
}
