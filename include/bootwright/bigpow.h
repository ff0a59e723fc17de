/* SPDX-License-Identifier: BSD-2-Clause */
/* Modular exponentiation of RSA signatures with Montgomery multiplication. */
#ifndef BOOTWRIGHT_BIGPOW_H
#define BOOTWRIGHT_BIGPOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* RSA public-key properties, all big-endian byte strings of 4 x N bytes
 * where N = bit_count / 32. */
typedef struct modexp_key {
	const uint8_t *r_squared; /* R^2 mod n, R = 2^(32 N) */
	const uint8_t *modulus;   /* n, odd */
	const uint8_t *exponent;  /* 8 bytes, any alignment; null: 65537 */
	uint32_t n0inv;           /* -n^-1 mod 2^32 */
	int32_t bit_count;        /* 2048 ... 4096 */
} modexp_key;

/* out = in^e mod n, big-endian, `len` bytes (callers pass 4 x N). `out` may
 * be `in`. 0 on success; -9 (no key), -14 (bad key size or missing
 * modulus / R^2), -22 (exponent 0, 1 or even), with `out` untouched. */
int bigpow_sw(const uint8_t *in, uint32_t len, const modexp_key *key, uint8_t *out);

#ifdef __cplusplus
}
#endif

#endif
