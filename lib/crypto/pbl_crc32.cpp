// SPDX-License-Identifier: BSD-2-Clause
// pbl_crc32: the CRC that the SoC FPGA boot ROM checks over a preloader
// image. Generator 0x04C11DB7, most significant bit first (not reflected);
// the register starts at the complement of the seed and is returned without
// a final complement, so a caller that stores the complement of
// pbl_crc32(0, ...) stores CRC-32/BZIP2.
//
// Long buffers are folded with carry-less multiplication where the machine
// has it; everything else, and every tail, runs through slicing-by-8
// tables. Both give the same register for the same bytes.
#include "crypto/crc32_paths.h"
#include "imagelib.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bw::crc32 {
namespace {

constexpr uint32_t generator = 0x04C11DB7;

// table[k][b]: the register after byte b followed by k zero bytes, from a
// zero register.
constexpr auto make_tables()
{
	std::array<std::array<uint32_t, 256>, 8> t{};
	for (uint32_t b = 0; b < 256; b++) {
		uint32_t r = b << 24;
		for (int i = 0; i < 8; i++)
			r = (r & 0x80000000u) ? (r << 1) ^ generator : r << 1;
		t[0][b] = r;
	}
	for (size_t k = 1; k < 8; k++)
		for (size_t b = 0; b < 256; b++)
			t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
	return t;
}

constexpr auto tables = make_tables();

static_assert(tables[0][1] == generator);

} // namespace

uint32_t update_tables(uint32_t reg, const uint8_t *p, size_t len)
{
	for (; len >= 8; p += 8, len -= 8) {
		// The register lines up with the first four bytes of the step.
		reg ^= uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
		reg = tables[7][reg >> 24] ^ tables[6][(reg >> 16) & 0xff] ^
		      tables[5][(reg >> 8) & 0xff] ^ tables[4][reg & 0xff] ^ tables[3][p[4]] ^
		      tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
	}
	for (; len > 0; p++, len--)
		reg = (reg << 8) ^ tables[0][(reg >> 24) ^ *p];
	return reg;
}

#if defined(__x86_64__)

namespace {

// x^n mod P, the folding constants; all below 2^32.
constexpr uint64_t x_pow_mod(unsigned n)
{
	uint64_t r = 1;
	for (unsigned i = 0; i < n; i++) {
		r <<= 1;
		if (r & (uint64_t(1) << 32))
			r ^= (uint64_t(1) << 32) | generator;
	}
	return r;
}

static_assert(x_pow_mod(32) == generator);

#define BW_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

// Sixteen message bytes as a 128-bit polynomial: the first byte's top bit
// is the coefficient of x^127.
BW_CLMUL_TARGET inline __m128i load_poly(const uint8_t *p)
{
	const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
	return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

BW_CLMUL_TARGET inline void store_poly(uint8_t *p, __m128i v)
{
	const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_shuffle_epi8(v, reverse));
}

// Returns a value congruent to a * x^d mod P, below 2^95: with a = h x^64 + l,
// h (x^(d+64) mod P) + l (x^d mod P). `keys` holds x^d mod P in its low and
// x^(d+64) mod P in its high half.
BW_CLMUL_TARGET inline __m128i fold(__m128i a, __m128i keys)
{
	return _mm_xor_si128(_mm_clmulepi64_si128(a, keys, 0x11),
			     _mm_clmulepi64_si128(a, keys, 0x00));
}

} // namespace

// Asked of the processor model that the run-time library keeps, so the
// choice costs two loads and keeps no state of ours.
bool clmul_available()
{
	return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

BW_CLMUL_TARGET uint32_t update_clmul(uint32_t reg, const uint8_t *p, size_t len)
{
	if (len < 64)
		return update_tables(reg, p, len);
	const __m128i keys_512 =
		_mm_set_epi64x(int64_t(x_pow_mod(512 + 64)), int64_t(x_pow_mod(512)));
	const __m128i keys_128 =
		_mm_set_epi64x(int64_t(x_pow_mod(128 + 64)), int64_t(x_pow_mod(128)));

	// Four lanes of 16 bytes each, every lane folded 64 bytes ahead per
	// step. The register is added to the first four message bytes, which is
	// what starting the bitwise CRC from it amounts to.
	__m128i a0 = _mm_xor_si128(load_poly(p), _mm_set_epi32(int(reg), 0, 0, 0));
	__m128i a1 = load_poly(p + 16);
	__m128i a2 = load_poly(p + 32);
	__m128i a3 = load_poly(p + 48);
	p += 64;
	len -= 64;
	for (; len >= 64; p += 64, len -= 64) {
		a0 = _mm_xor_si128(fold(a0, keys_512), load_poly(p));
		a1 = _mm_xor_si128(fold(a1, keys_512), load_poly(p + 16));
		a2 = _mm_xor_si128(fold(a2, keys_512), load_poly(p + 32));
		a3 = _mm_xor_si128(fold(a3, keys_512), load_poly(p + 48));
	}
	// One lane: a0 x^384 + a1 x^256 + a2 x^128 + a3, then whole 16-byte blocks.
	__m128i acc = _mm_xor_si128(fold(a0, keys_128), a1);
	acc = _mm_xor_si128(fold(acc, keys_128), a2);
	acc = _mm_xor_si128(fold(acc, keys_128), a3);
	for (; len >= 16; p += 16, len -= 16)
		acc = _mm_xor_si128(fold(acc, keys_128), load_poly(p));

	// acc is congruent to everything so far; its 16 bytes run from a zero
	// register give acc x^32 mod P, the register at this point.
	uint8_t rest[16];
	store_poly(rest, acc);
	reg = update_tables(0, rest, sizeof rest);
	return update_tables(reg, p, len);
}

#else

bool clmul_available()
{
	return false;
}

uint32_t update_clmul(uint32_t reg, const uint8_t *p, size_t len)
{
	return update_tables(reg, p, len);
}

#endif

} // namespace bw::crc32

extern "C" uint32_t pbl_crc32(uint32_t seed, const void *buf, uint32_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	const uint32_t reg = ~seed;
	// Folding pays off only once its set-up and final reduction are small
	// against the buffer.
	if (len >= 256 && bw::crc32::clmul_available())
		return bw::crc32::update_clmul(reg, p, len);
	return bw::crc32::update_tables(reg, p, len);
}
