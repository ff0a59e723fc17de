/* SPDX-License-Identifier: BSD-2-Clause */
// Key material for the bigpow tests, computed independently with OpenSSL BN.
#ifndef BOOTWRIGHT_TESTS_BIGPOW_NUMBERS_H
#define BOOTWRIGHT_TESTS_BIGPOW_NUMBERS_H

#include "bigpow.h"

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace bigpow_numbers {

struct bn_free {
	void operator()(BIGNUM *b) const
	{
		BN_free(b);
	}
};
struct bn_ctx_free {
	void operator()(BN_CTX *c) const
	{
		BN_CTX_free(c);
	}
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, bn_ctx_free>;

inline void check(int ok)
{
	if (!ok)
		throw std::runtime_error("OpenSSL BN call failed");
}

inline bn_ptr bn_new()
{
	bn_ptr b(BN_new());
	check(b != nullptr);
	return b;
}

inline bn_ptr bn_word(uint64_t w)
{
	bn_ptr b = bn_new();
	check(BN_set_word(b.get(), w));
	return b;
}

inline bn_ptr bn_copy(const BIGNUM *from)
{
	bn_ptr b(BN_dup(from));
	check(b != nullptr);
	return b;
}

// An odd number of exactly `bits` bits.
inline bn_ptr random_odd(int bits)
{
	bn_ptr b = bn_new();
	check(BN_rand(b.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
	return b;
}

// A number in [0, limit).
inline bn_ptr random_below(const BIGNUM *limit)
{
	bn_ptr b = bn_new();
	check(BN_rand_range(b.get(), limit));
	return b;
}

inline std::vector<uint8_t> to_bytes(const BIGNUM *b, size_t len)
{
	std::vector<uint8_t> out(len);
	check(BN_bn2binpad(b, out.data(), int(len)) == int(len));
	return out;
}

inline bn_ptr from_bytes(const uint8_t *p, size_t len)
{
	bn_ptr b(BN_bin2bn(p, int(len), nullptr));
	check(b != nullptr);
	return b;
}

// 2^bits
inline bn_ptr power_of_two(int bits)
{
	bn_ptr b = bn_word(1);
	check(BN_lshift(b.get(), b.get(), bits));
	return b;
}

// A modulus as the caller of bigpow_sw describes it: n and R^2 mod n as
// big-endian byte strings of exactly 4 x N bytes (so AddressSanitizer sees
// any read past them), -n^-1 mod 2^32 and the key size.
struct rsa_numbers {
	bn_ptr n;
	uint32_t words;
	std::vector<uint8_t> modulus;
	std::vector<uint8_t> r_squared;
	uint32_t n0inv;
	int32_t bit_count;

	modexp_key key(const uint8_t *exponent) const
	{
		return modexp_key{r_squared.data(), modulus.data(), exponent, n0inv, bit_count};
	}
};

inline rsa_numbers make_numbers(const BIGNUM *n, int32_t bit_count)
{
	bn_ctx_ptr ctx(BN_CTX_new());
	check(ctx != nullptr);
	rsa_numbers k{bn_copy(n), uint32_t(bit_count) / 32, {}, {}, 0, bit_count};
	const size_t len = 4 * k.words;
	k.modulus = to_bytes(n, len);

	bn_ptr rr = power_of_two(2 * 32 * int(k.words));
	check(BN_mod(rr.get(), rr.get(), n, ctx.get()));
	k.r_squared = to_bytes(rr.get(), len);

	// n0inv = 2^32 - (n^-1 mod 2^32)
	bn_ptr r32 = power_of_two(32);
	bn_ptr inv(BN_mod_inverse(nullptr, n, r32.get(), ctx.get()));
	check(inv != nullptr);
	k.n0inv = uint32_t(0x100000000ull - BN_get_word(inv.get()));
	return k;
}

// The exponent as the key property stores it: 8 bytes, big-endian.
inline void store_exponent(uint8_t *p, uint64_t e)
{
	for (int i = 7; i >= 0; i--, e >>= 8)
		p[i] = uint8_t(e);
}

} // namespace bigpow_numbers

#endif
