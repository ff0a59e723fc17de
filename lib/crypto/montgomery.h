/* SPDX-License-Identifier: BSD-2-Clause */
// RSA public-exponent modular exponentiation with Montgomery products, on
// the numbers that a control tree's key node holds.
#ifndef BOOTWRIGHT_LIB_MONTGOMERY_H
#define BOOTWRIGHT_LIB_MONTGOMERY_H

#include <cstdint>

namespace bw {

// Big-endian byte strings of 4 x N bytes, N = bit_count / 32.
struct rsa_public_numbers {
	const uint8_t *r_squared; // R^2 mod n, R = 2^(32 N)
	const uint8_t *modulus;   // n, odd
	const uint8_t *exponent;  // 8 bytes, any alignment; null: 65537
	uint32_t n0inv;           // -n^-1 mod 2^32
	int32_t bit_count;        // 2048 ... 4096
};

// out = in^e mod n, big-endian, `len` bytes (4 x N). `out` may be `in`.
// 0 on success; -EBADF (no key), -EFAULT (bad key size or missing modulus
// or R^2), -EINVAL (exponent 0, 1 or even, or `len` below 4 x N), with
// `out` untouched. Bytes past 4 x N are copied from `in`.
int rsa_raise(const uint8_t *in, uint32_t len, const rsa_public_numbers *key, uint8_t *out);

} // namespace bw

#endif
