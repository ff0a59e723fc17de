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
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
	       uint32_t(p[3]);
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

// The passes of one Montgomery product over n words. Each pass adds
// a_i * b and q * m to the running value and drops its low word, which q
// makes zero. The 2n products of a pass do not depend on each other, so
// they are formed first and summed by 32-bit column (a loop the compiler
// vectorises); carries then turn the columns into words. Inlined with n
// fixed for the key sizes in use (2048, 3072 and 4096 bits): the
// compiler vectorises only loops whose length it knows.
[[gnu::always_inline]] inline void montgomery_passes(uint32_t n, const uint32_t *m, uint32_t n0inv,
						     uint32_t *result, const uint32_t *a,
						     const uint32_t *b)
{
	// Column j of a pass sums column[j] and high[j - 1], at most
	// 5 (2^32 - 1): result_j and the low halves of a_i b_j and q m_j,
	// then the high halves of a_i b_(j-1) and q m_(j-1).
	uint64_t column[max_words + 1]; // at most 3 (2^32 - 1)
	uint64_t high[max_words];       // at most 2 (2^32 - 2)
	const uint32_t half = n / 2;
	std::memset(result, 0, n * sizeof(uint32_t));
	for (uint32_t i = 0; i < n; i++) {
		const uint64_t ai = a[i];
		// q makes the pass's low word zero: result_0 + a_i b_0 + q m_0
		// = 0 (mod 2^32), since n0inv m_0 = -1 (mod 2^32).
		const uint32_t q = (uint32_t(ai * b[0]) + result[0]) * n0inv;
		for (uint32_t j = 0; j < n; j++) {
			const uint64_t pa = ai * b[j];
			const uint64_t pm = uint64_t(q) * m[j];
			column[j] = uint64_t(result[j]) + uint32_t(pa) + uint32_t(pm);
			high[j] = (pa >> 32) + (pm >> 32);
		}
		column[n] = 0;

		// Column 0 sums to a multiple of 2^32: only its carry goes on.
		// Columns 1 ... n become result words 0 ... n - 1, in two
		// halves whose carry chains run side by side; the lower
		// half's carry is added into the upper half afterwards.
		uint64_t carry_low = column[0] >> 32;
		uint64_t carry_high = 0;
		// Unrolled so that the loop overhead does not sit between the
		// two chains.
#pragma GCC unroll 4
		for (uint32_t k = 1; k <= half; k++) {
			// a carry never exceeds 5, so no sum overflows 64 bits
			carry_low += column[k] + high[k - 1];
			result[k - 1] = uint32_t(carry_low);
			carry_low >>= 32;
			carry_high += column[half + k] + high[half + k - 1];
			result[half + k - 1] = uint32_t(carry_high);
			carry_high >>= 32;
		}
		if (n > 2 * half) { // odd n: one more upper column
			carry_high += column[n] + high[n - 1];
			result[n - 1] = uint32_t(carry_high);
			carry_high >>= 32;
		}
		for (uint32_t k = half; carry_low != 0 && k < n; k++) {
			carry_low += result[k];
			result[k] = uint32_t(carry_low);
			carry_low >>= 32;
		}
		// The pass's value is below R + m < 2R: what is left over is
		// at most one, the 33rd bit of the top word. At or above R,
		// subtracting m once brings the value below R.
		if (carry_high + carry_low != 0)
			subtract_modulus(result, m, n);
	}
}

// result = a * b * R^-1 (mod n), result < R but not necessarily below n;
// result must not alias a or b (a and b may be the same array).
// Built twice, for AVX2 and for any x86-64, and picked when the program
// loads: the wider vectors form the products of a pass twice as fast.
[[gnu::target_clones("avx2", "default")]] void
montgomery_mul(const montgomery_key *key, uint32_t *result, const uint32_t *a, const uint32_t *b)
{
	const uint32_t n = key->word_count;
	const uint32_t *m = key->modulus_words;
	if (n == 0)
		return;
	if (n == 64)
		montgomery_passes(64, m, key->n0inv, result, a, b);
	else if (n == 96)
		montgomery_passes(96, m, key->n0inv, result, a, b);
	else if (n == 128)
		montgomery_passes(128, m, key->n0inv, result, a, b);
	else
		montgomery_passes(n, m, key->n0inv, result, a, b);
	BIGPOW_TRACE_PRODUCT(key, result, a, b);
}

} // namespace

extern "C" int bigpow_sw(const uint8_t *in, uint32_t len, const modexp_key *key, uint8_t *out)
{
	if (!key)
		return -EBADF;
	const uint64_t e = key->exponent ? (uint64_t(load_be32(key->exponent)) << 32) |
						   load_be32(key->exponent + 4)
					 : 65537;
	if (key->bit_count < 2048 || key->bit_count > 4096 || !key->modulus || !key->r_squared)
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
