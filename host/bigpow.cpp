// RSA public-exponent modular exponentiation in software: 32-bit words,
// Montgomery products with the reduction interleaved in each pass.
#include "bigpow.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t max_words = 4096 / 32;

// Lets a test build of this file watch every Montgomery product (count and
// values); the shipped build leaves it empty.
#ifndef BIGPOW_TRACE_PRODUCT
#define BIGPOW_TRACE_PRODUCT(key, result, a, b)
#endif

struct montgomery_key {
	uint32_t word_count;
	uint32_t n0inv;
	const uint32_t *modulus_words;
};

uint32_t load_be32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
	       (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void store_be32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

// Big-endian bytes -> words, least significant word first.
void words_from_be(uint32_t *words, const uint8_t *bytes, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		words[i] = load_be32(bytes + 4 * (n - 1 - i));
}

void words_to_be(uint8_t *bytes, const uint32_t *words, uint32_t n)
{
	for (uint32_t k = 0; k < n; k++)
		store_be32(bytes + 4 * k, words[n - 1 - k]);
}

// r -= m once; the borrow out of the top word is dropped on purpose (it
// cancels an overflow bit, or the caller knows r >= m).
void subtract_modulus(uint32_t *r, const uint32_t *m, uint32_t n)
{
	int64_t borrow = 0;
	for (uint32_t k = 0; k < n; k++) {
		int64_t diff = int64_t(r[k]) - int64_t(m[k]) + borrow;
		r[k] = uint32_t(diff);
		borrow = diff < 0 ? -1 : 0;
	}
}

// result = a * b * R^-1 (mod n), result < R; result must not alias a or b.
void montgomery_mul(const montgomery_key *key, uint32_t *result,
		    const uint32_t *a, const uint32_t *b)
{
	const uint32_t n = key->word_count;
	const uint32_t *m = key->modulus_words;
	if (n == 0)
		return;
	std::memset(result, 0, n * sizeof(uint32_t));
	for (uint32_t i = 0; i < n; i++) {
		const uint64_t ai = a[i];
		uint64_t acc_a = ai * b[0] + result[0];
		const uint32_t q = uint32_t(acc_a) * key->n0inv;
		uint64_t acc_m = uint64_t(m[0]) * q + uint32_t(acc_a);
		for (uint32_t j = 1; j < n; j++) {
			acc_a = ai * b[j] + result[j] + (acc_a >> 32);
			acc_m = uint64_t(m[j]) * q + uint32_t(acc_a) +
				(acc_m >> 32);
			result[j - 1] = uint32_t(acc_m);
		}
		const uint64_t top = (acc_a >> 32) + (acc_m >> 32);
		result[n - 1] = uint32_t(top);
		if (top >> 32)
			subtract_modulus(result, m, n);
	}
	BIGPOW_TRACE_PRODUCT(key, result, a, b);
}

} // namespace

extern "C" int bigpow_sw(const uint8_t *in, uint32_t len,
			 const modexp_key *key, uint8_t *out)
{
	if (!key)
		return -EBADF;
	const uint64_t e = key->exponent ? (uint64_t(load_be32(key->exponent)) << 32) |
						   load_be32(key->exponent + 4)
					 : 65537;
	if (key->bit_count < 2048 || key->bit_count > 4096 || !key->modulus ||
	    !key->r_squared)
		return -EFAULT;
	const uint32_t n = uint32_t(key->bit_count) / 32;

	uint32_t modulus[max_words], rr[max_words], a[max_words];
	uint32_t acc[max_words], tmp[max_words], a_r[max_words];
	words_from_be(modulus, key->modulus, n);
	const montgomery_key mkey = {n, key->n0inv, modulus};
	words_from_be(rr, key->r_squared, n);

	if (e == 0 || e == 1 || (e & 1) == 0)
		return -EINVAL;
	// Callers pass 4 x N; a shorter buffer cannot hold the number at all.
	if (len < 4 * n)
		return -EINVAL;
	// Reading the input into words first is what makes out == in safe.
	words_from_be(a, in, n);
	const int top_bit = 63 - __builtin_clzll(e);

	montgomery_mul(&mkey, acc, a, rr); // a * R mod n
	std::memcpy(a_r, acc, n * sizeof(uint32_t));
	for (int k = top_bit - 1; k >= 1; k--) {
		montgomery_mul(&mkey, tmp, acc, acc);
		if ((e >> k) & 1)
			montgomery_mul(&mkey, acc, tmp, a_r);
		else
			std::memcpy(acc, tmp, n * sizeof(uint32_t));
	}
	// Bit 0 is always set; multiplying by the plain input also drops R.
	montgomery_mul(&mkey, tmp, acc, acc);
	montgomery_mul(&mkey, acc, tmp, a);

	uint32_t k = n;
	bool subtract = true;
	while (k-- > 0) {
		if (acc[k] != modulus[k]) {
			subtract = acc[k] > modulus[k];
			break;
		}
	}
	if (subtract)
		subtract_modulus(acc, modulus, n);

	if (len > 4 * n)
		std::memmove(out + 4 * n, in + 4 * n, len - 4 * n);
	words_to_be(out, acc, n);
	return 0;
}
