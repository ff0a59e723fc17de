// SPDX-License-Identifier: BSD-2-Clause
// RSA public-exponent modular exponentiation in software: 32-bit words,
// Montgomery products with the reduction interleaved in each pass.
#include "crypto/montgomery.h"

#include <cerrno>
#include <cstring>

#if defined(__x86_64__)
// GCC takes the deliberately undefined vectors inside some intrinsics for
// uninitialised variables.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace {

constexpr uint32_t max_words = 4096 / 32;

// Lets a test build of this file watch every Montgomery product (count and
// values); the shipped build leaves it empty.
#ifndef BIGPOW_TRACE_PRODUCT
#define BIGPOW_TRACE_PRODUCT(key, result, a, b)
#endif

struct montgomery_key;
using product_fn = bool (*)(const montgomery_key *, uint32_t *, const uint32_t *, const uint32_t *);

// The modulus in words, and the product this processor runs widest, chosen
// once per exponentiation.
struct montgomery_key {
	uint32_t word_count;
	uint32_t n0inv;
	const uint32_t *modulus_words;
	product_fn product;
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

// One Montgomery product pass by pass, each pass's carries resolved before
// the next begins. The fast products below fall back on it for the rare
// operands they cannot settle.
void montgomery_passes(uint32_t n, const uint32_t *m, uint32_t n0inv, uint32_t *result,
		       const uint32_t *a, const uint32_t *b)
{
	std::memset(result, 0, n * sizeof(uint32_t));
	for (uint32_t i = 0; i < n; i++) {
		uint64_t acc_a = uint64_t(a[i]) * b[0] + result[0];
		const uint32_t q = uint32_t(acc_a) * n0inv;
		uint64_t acc_m = uint64_t(m[0]) * q + uint32_t(acc_a);
		for (uint32_t j = 1; j < n; j++) {
			acc_a = uint64_t(a[i]) * b[j] + result[j] + (acc_a >> 32);
			acc_m = uint64_t(m[j]) * q + uint32_t(acc_a) + (acc_m >> 32);
			result[j - 1] = uint32_t(acc_m);
		}
		const uint64_t top = (acc_a >> 32) + (acc_m >> 32);
		result[n - 1] = uint32_t(top);
		if (top >> 32)
			subtract_modulus(result, m, n);
	}
}

// The fast product makes the same passes with the same q, and subtracts the
// modulus after the same passes, but does not resolve carries pass by
// pass. Its columns are 64-bit sums of 32-bit halves of products, far from
// overflowing, and the product is only normalised at the end.
//
// Passes go in blocks of `block`. Within a block, a short scalar loop
// finds each pass's q from the block's low columns, and whether the pass
// ends at or above R from a floating-point estimate of the running value
// (in units of R, good to about 2^-48: close calls decline). A subtraction
// of m after pass p is the same as one m fewer at pass p + 1, so each
// pass's multiple of m becomes q - s with s the previous pass's
// subtraction. A sweep then adds the whole block to the higher columns in
// one go, each column's sixteen products summed in registers and the
// column loaded and stored once: the sweep is where the time goes, and it
// vectorises across columns.
constexpr uint32_t block = 8;
constexpr uint64_t low32 = 0xffffffff;

// Zero-extended copies of b and m leave the sweep free to read past the
// top word.
constexpr uint32_t operand_room = max_words + 2 * block;
// The widest sweep writes up to column 2 n + 2 block.
constexpr uint32_t column_room = 2 * max_words + 4 * block;

// A sweep adds the passes of one block, with the words ap of a and the
// multiples qp of m, to the columns above the block, from column `block`
// up to `end` (relative to the block). It may split each column's sum
// between lo[k] and hi[k] in any way: only lo[k] + hi[k] counts, and
// neither may pass 2^62. Each processor variant has its own.
using sweep_fn = void (*)(const uint64_t *b, const uint64_t *m, const uint32_t *ap,
			  const uint32_t *qp, uint64_t *lo, uint64_t *hi, uint32_t end);

// Sums of full products wrap, but the low halves' sum is small: it is the
// wrapped sum less the high halves' sum shifted up, so one split per
// product suffices.
void sweep_plain(const uint64_t *__restrict b, const uint64_t *__restrict m,
		 const uint32_t *__restrict ap, const uint32_t *__restrict qp,
		 uint64_t *__restrict lo, uint64_t *__restrict hi, uint32_t end)
{
	for (uint32_t k = block; k < end; k += block) {
		for (uint32_t l = 0; l < block; l++) {
			uint64_t sum = 0, high = 0;
			for (uint32_t p = 0; p < block; p++) {
				const uint64_t x = ap[p] * b[k + l - p];
				const uint64_t y = qp[p] * m[k + l - p];
				sum += x + y;
				high += (x >> 32) + (y >> 32);
			}
			lo[k + l] += sum - (high << 32);
			hi[k + l + 1] += high;
		}
	}
}

#if defined(__x86_64__)
// Every x86-64 processor has these two-lane multiplies.
void sweep_sse2(const uint64_t *__restrict b, const uint64_t *__restrict m,
		const uint32_t *__restrict ap, const uint32_t *__restrict qp,
		uint64_t *__restrict lo, uint64_t *__restrict hi, uint32_t end)
{
	__m128i av[block], qv[block];
	for (uint32_t p = 0; p < block; p++) {
		av[p] = _mm_set1_epi64x(ap[p]);
		qv[p] = _mm_set1_epi64x(qp[p]);
	}
	for (uint32_t k = block; k < end; k += 2) {
		__m128i sum = _mm_setzero_si128(), high = _mm_setzero_si128();
#pragma GCC unroll 8
		for (uint32_t p = 0; p < block; p++) {
			const __m128i x =
				_mm_mul_epu32(av[p], _mm_loadu_si128((const __m128i *)(b + k - p)));
			const __m128i y =
				_mm_mul_epu32(qv[p], _mm_loadu_si128((const __m128i *)(m + k - p)));
			sum = _mm_add_epi64(sum, _mm_add_epi64(x, y));
			high = _mm_add_epi64(
				high, _mm_add_epi64(_mm_srli_epi64(x, 32), _mm_srli_epi64(y, 32)));
		}
		__m128i *l = (__m128i *)(lo + k), *h = (__m128i *)(hi + k + 1);
		_mm_storeu_si128(l, _mm_add_epi64(_mm_loadu_si128(l),
						  _mm_sub_epi64(sum, _mm_slli_epi64(high, 32))));
		_mm_storeu_si128(h, _mm_add_epi64(_mm_loadu_si128(h), high));
	}
}

[[gnu::target("avx2")]] void sweep_avx2(const uint64_t *__restrict b, const uint64_t *__restrict m,
					const uint32_t *__restrict ap,
					const uint32_t *__restrict qp, uint64_t *__restrict lo,
					uint64_t *__restrict hi, uint32_t end)
{
	__m256i av[block], qv[block];
	for (uint32_t p = 0; p < block; p++) {
		av[p] = _mm256_set1_epi64x(ap[p]);
		qv[p] = _mm256_set1_epi64x(qp[p]);
	}
	for (uint32_t k = block; k < end; k += 4) {
		__m256i sum = _mm256_setzero_si256(), high = _mm256_setzero_si256();
#pragma GCC unroll 8
		for (uint32_t p = 0; p < block; p++) {
			const __m256i x = _mm256_mul_epu32(
				av[p], _mm256_loadu_si256((const __m256i *)(b + k - p)));
			const __m256i y = _mm256_mul_epu32(
				qv[p], _mm256_loadu_si256((const __m256i *)(m + k - p)));
			sum = _mm256_add_epi64(sum, _mm256_add_epi64(x, y));
			high = _mm256_add_epi64(high, _mm256_add_epi64(_mm256_srli_epi64(x, 32),
								       _mm256_srli_epi64(y, 32)));
		}
		__m256i *l = (__m256i *)(lo + k), *h = (__m256i *)(hi + k + 1);
		_mm256_storeu_si256(
			l, _mm256_add_epi64(_mm256_loadu_si256(l),
					    _mm256_sub_epi64(sum, _mm256_slli_epi64(high, 32))));
		_mm256_storeu_si256(h, _mm256_add_epi64(_mm256_loadu_si256(h), high));
	}
}

[[gnu::target("avx512f")]] void sweep_avx512(const uint64_t *__restrict b,
					     const uint64_t *__restrict m,
					     const uint32_t *__restrict ap,
					     const uint32_t *__restrict qp, uint64_t *__restrict lo,
					     uint64_t *__restrict hi, uint32_t end)
{
	__m512i av[block], qv[block];
	for (uint32_t p = 0; p < block; p++) {
		av[p] = _mm512_set1_epi64(ap[p]);
		qv[p] = _mm512_set1_epi64(qp[p]);
	}
	for (uint32_t k = block; k < end; k += 8) {
		__m512i sum = _mm512_setzero_si512(), high = _mm512_setzero_si512();
#pragma GCC unroll 8
		for (uint32_t p = 0; p < block; p++) {
			const __m512i x = _mm512_mul_epu32(av[p], _mm512_loadu_si512(b + k - p));
			const __m512i y = _mm512_mul_epu32(qv[p], _mm512_loadu_si512(m + k - p));
			sum = _mm512_add_epi64(sum, _mm512_add_epi64(x, y));
			high = _mm512_add_epi64(high, _mm512_add_epi64(_mm512_srli_epi64(x, 32),
								       _mm512_srli_epi64(y, 32)));
		}
		_mm512_storeu_si512(
			lo + k,
			_mm512_add_epi64(_mm512_loadu_si512(lo + k),
					 _mm512_sub_epi64(sum, _mm512_slli_epi64(high, 32))));
		_mm512_storeu_si512(hi + k + 1,
				    _mm512_add_epi64(_mm512_loadu_si512(hi + k + 1), high));
	}
}

#endif

// The top of a number below R, in units of R.
double fraction_of_r(const uint32_t *x, uint32_t n)
{
	return double(x[n - 1]) * 0x1p-32 + double(x[n - 2]) * 0x1p-64 + double(x[n - 3]) * 0x1p-96;
}

// The fast product: false, with `result` untouched, where an estimate
// falls too close to R to be trusted or a pass's multiple of m would be
// negative (q = 0 right after a subtraction); the caller then makes the
// product pass by pass.
template <sweep_fn sweep>
[[gnu::always_inline]] inline bool fast_product(const montgomery_key *key, uint32_t *result,
						const uint32_t *a, const uint32_t *b)
{
	const uint32_t n = key->word_count;
	const uint32_t n0inv = key->n0inv;
	if (n < block || n > max_words)
		return false;

	alignas(64) uint64_t bw[operand_room], mw[operand_room];
	alignas(64) uint64_t lo[column_room], hi[column_room];
	for (uint32_t j = 0; j < n; j++) {
		bw[j] = b[j];
		mw[j] = key->modulus_words[j];
	}
	std::memset(bw + n, 0, (operand_room - n) * sizeof(uint64_t));
	std::memset(mw + n, 0, (operand_room - n) * sizeof(uint64_t));
	std::memset(lo, 0, sizeof(lo));
	std::memset(hi, 0, sizeof(hi));

	const double beta = fraction_of_r(b, n);
	const double mu = fraction_of_r(key->modulus_words, n);
	double v = 0;       // the running value over R, after its subtraction
	uint32_t s = 0;     // whether the last pass subtracted m
	uint64_t extra = 0; // the last block's share of the next one's column 0
	// Sweeps reach the last column of the last pass.
	const uint32_t end = n + block - 1;
	uint32_t i = 0;
	uint64_t col[block + 1];
	for (; i < n; i += block) {
		for (uint32_t c = 0; c < block; c++)
			col[c] = lo[i + c] + hi[i + c];
		col[0] += extra;
		col[block] = 0;
		alignas(64) uint32_t ap[block] = {}, qp[block] = {};
		for (uint32_t p = 0; p < block && i + p < n; p++) {
			const uint32_t ai = a[i + p];
			// The running value's low word, after the last subtraction.
			const uint32_t r0 = uint32_t(col[p]) - s * uint32_t(mw[0]);
			const uint32_t q = (ai * uint32_t(bw[0]) + r0) * n0inv;
			if (q < s)
				return false;
			const double u = (v + double(ai) * beta + double(q) * mu) * 0x1p-32;
			if (u > 1 - 0x1p-40 && u < 1 + 0x1p-40)
				return false;
			const uint32_t qs = q - s;
			s = u >= 1;
			v = s ? u - mu : u;
			for (uint32_t j = 0; p + j < block; j++) {
				const uint64_t x = ai * bw[j];
				const uint64_t y = qs * mw[j];
				col[p + j] += (x & low32) + (y & low32);
				col[p + j + 1] += (x >> 32) + (y >> 32);
			}
			// q made the low word zero; only the carry goes on.
			col[p + 1] += col[p] >> 32;
			ap[p] = ai;
			qp[p] = qs;
		}
		sweep(bw, mw, ap, qp, lo + i, hi + i, end);
		extra = col[block];
		// Past the last pass, the block's columns are the result's lowest.
		for (uint32_t c = 0; c < block; c++) {
			lo[i + c] = col[c];
			hi[i + c] = 0;
		}
	}
	lo[i] += extra;

	uint64_t carry = 0;
	for (uint32_t k = 0; k < n; k++) {
		carry += lo[n + k] + hi[n + k];
		result[k] = uint32_t(carry);
		carry >>= 32;
	}
	// The last pass's bit 32 is what the estimate said: R <= value < 2R
	// exactly when it asked for a subtraction.
	if (carry != s)
		return false;
	if (s)
		subtract_modulus(result, key->modulus_words, n);
	return true;
}

// The product for each processor level; montgomery_mul takes the widest
// one this processor runs.
#if defined(__x86_64__)
[[gnu::target("avx512f")]] bool fast_product_avx512(const montgomery_key *key, uint32_t *result,
						    const uint32_t *a, const uint32_t *b)
{
	return fast_product<sweep_avx512>(key, result, a, b);
}

[[gnu::target("avx2")]] bool fast_product_avx2(const montgomery_key *key, uint32_t *result,
					       const uint32_t *a, const uint32_t *b)
{
	return fast_product<sweep_avx2>(key, result, a, b);
}

bool fast_product_sse2(const montgomery_key *key, uint32_t *result, const uint32_t *a,
		       const uint32_t *b)
{
	return fast_product<sweep_sse2>(key, result, a, b);
}
#endif

bool fast_product_plain(const montgomery_key *key, uint32_t *result, const uint32_t *a,
			const uint32_t *b)
{
	return fast_product<sweep_plain>(key, result, a, b);
}

struct product_variant {
	const char *name;
	bool (*runs_here)();
	product_fn product;
};

// Widest first.
const product_variant product_variants[] = {
#if defined(__x86_64__)
	{"avx512", [] { return bool(__builtin_cpu_supports("avx512f")); }, fast_product_avx512},
	{"avx2", [] { return bool(__builtin_cpu_supports("avx2")); }, fast_product_avx2},
	{"sse2", [] { return true; }, fast_product_sse2},
#endif
	{"plain", [] { return true; }, fast_product_plain},
};

product_fn widest_product()
{
	for (const product_variant &variant : product_variants)
		if (variant.runs_here())
			return variant.product;
	return fast_product_plain;
}

// result = a * b * R^-1 (mod n), result < R but not necessarily below n;
// result must not alias a or b (a and b may be the same array).
void montgomery_mul(const montgomery_key *key, uint32_t *result, const uint32_t *a,
		    const uint32_t *b)
{
	const uint32_t n = key->word_count;
	if (n == 0)
		return;
	if (!key->product(key, result, a, b))
		montgomery_passes(n, key->modulus_words, key->n0inv, result, a, b);
	BIGPOW_TRACE_PRODUCT(key, result, a, b);
}

} // namespace

int bw::rsa_raise(const uint8_t *in, uint32_t len, const rsa_public_numbers *key, uint8_t *out)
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
	const montgomery_key mkey = {n, key->n0inv, modulus, widest_product()};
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
