// SPDX-License-Identifier: BSD-2-Clause
// The Montgomery products inside bigpow_sw: how many there are, on which
// operands, and that each one yields exactly the value of the pass-by-pass
// definition (reduction interleaved, the modulus subtracted whenever a pass
// carries into a 33rd bit of the top word, no final comparison).
//
// How the products are observed: this file compiles the library's
// Montgomery source a second time with its trace hook, which the shipped
// build leaves empty, pointed at trace_product below; the copy's entry point
// is renamed so that it sits beside the untouched production one, which the
// other tests prove against OpenSSL. The hook is a single statement at the
// end of montgomery_mul and changes nothing on the path it watches.
#include <cstdint>

namespace {
struct montgomery_key;
void trace_product(const montgomery_key *key, const uint32_t *result, const uint32_t *a,
		   const uint32_t *b);
} // namespace

#define BIGPOW_TRACE_PRODUCT(key, result, a, b) trace_product(key, result, a, b)
#define rsa_raise traced_rsa_raise
#include "crypto/montgomery.cpp"
#undef rsa_raise

#include "bigpow_numbers.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace bigpow_numbers;

namespace {

using words = std::vector<uint32_t>;

// The traced copy, called with the module's key record.
int traced_raise(const uint8_t *in, uint32_t len, const modexp_key *key, uint8_t *out)
{
	const bw::rsa_public_numbers numbers = {key->r_squared, key->modulus, key->exponent,
						key->n0inv, key->bit_count};
	return bw::traced_rsa_raise(in, len, &numbers, out);
}

struct product {
	words a, b, result;
};

std::vector<product> traced;

void trace_product(const montgomery_key *key, const uint32_t *result, const uint32_t *a,
		   const uint32_t *b)
{
	const uint32_t n = key->word_count;
	traced.push_back({words(a, a + n), words(b, b + n), words(result, result + n)});
}

words to_words(const BIGNUM *x, uint32_t n)
{
	const std::vector<uint8_t> be = to_bytes(x, 4 * n);
	words w(n);
	for (uint32_t i = 0; i < n; i++) {
		const uint8_t *p = &be[4 * (n - 1 - i)];
		w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
	}
	return w;
}

// The Montgomery product as defined, one pass per 32-bit word of a, in
// BN arithmetic: r = (r + a_i b + q m) / 2^32 with q making the division
// exact, then r - m if r reached R = 2^(32 n).
bn_ptr defined_product(const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, uint32_t n0inv,
		       uint32_t n)
{
	bn_ctx_ptr ctx(BN_CTX_new());
	check(ctx != nullptr);
	bn_ptr big_r = power_of_two(32 * int(n));
	bn_ptr r = bn_word(0), t = bn_new(), ai = bn_new(), q = bn_new();
	for (uint32_t i = 0; i < n; i++) {
		// BN_mask_bits reports 0 for a value that is already short
		// enough; the value is right either way.
		check(BN_rshift(ai.get(), a, 32 * int(i)));
		BN_mask_bits(ai.get(), 32);
		check(BN_mul(t.get(), ai.get(), b, ctx.get()));
		check(BN_add(t.get(), t.get(), r.get()));
		check(BN_copy(q.get(), t.get()) != nullptr);
		BN_mask_bits(q.get(), 32);
		check(BN_set_word(q.get(), uint32_t(BN_get_word(q.get())) * n0inv));
		check(BN_mul(q.get(), q.get(), m, ctx.get()));
		check(BN_add(t.get(), t.get(), q.get()));
		check(BN_rshift(r.get(), t.get(), 32));
		if (BN_cmp(r.get(), big_r.get()) >= 0)
			check(BN_sub(r.get(), r.get(), m));
	}
	return r;
}

// The products bigpow_sw must make, with their operands, for x^e.
std::vector<product> defined_products(const rsa_numbers &k, const BIGNUM *x, uint64_t e)
{
	const uint32_t n = k.words;
	bn_ptr rr = from_bytes(k.r_squared.data(), k.r_squared.size());
	std::vector<product> out;
	auto mul = [&](const BIGNUM *a, const BIGNUM *b) {
		bn_ptr r = defined_product(a, b, k.n.get(), k.n0inv, n);
		out.push_back({to_words(a, n), to_words(b, n), to_words(r.get(), n)});
		return r;
	};
	int top = 63;
	while (!((e >> top) & 1))
		top--;
	bn_ptr acc = mul(x, rr.get());
	bn_ptr a_r = bn_copy(acc.get());
	for (int bit = top - 1; bit >= 1; bit--) {
		bn_ptr tmp = mul(acc.get(), acc.get());
		acc = (e >> bit) & 1 ? mul(tmp.get(), a_r.get()) : std::move(tmp);
	}
	bn_ptr tmp = mul(acc.get(), acc.get());
	mul(tmp.get(), x);
	return out;
}

struct count_case {
	std::optional<uint64_t> exponent; // none: the null pointer, 65537
	size_t products;
};

// 1 product into Montgomery form, one square per bit below the top one
// except bit 0, one multiply per set bit among those, and 2 for bit 0 and
// the way out.
const count_case count_cases[] = {
	{std::nullopt, 18},
	{3, 3},
	{5, 4},
	{7, 5},
	{(1ull << 32) + 1, 34},
	{(1ull << 40) + (1ull << 35) + 3, 44},
	{~0ull, 127},
};

class bigpow_products : public ::testing::TestWithParam<int32_t> {};

TEST_P(bigpow_products, are_counted_and_each_is_the_defined_value)
{
	const int32_t bit_count = GetParam();
	bn_ptr n = random_odd(bit_count);
	const rsa_numbers k = make_numbers(n.get(), bit_count);
	bn_ptr x = random_below(n.get());
	const std::vector<uint8_t> in = to_bytes(x.get(), 4 * k.words);

	for (const count_case &c : count_cases) {
		const uint64_t e = c.exponent.value_or(65537);
		SCOPED_TRACE("e = " + std::to_string(e));
		uint8_t exponent[8];
		store_exponent(exponent, e);
		const modexp_key key = k.key(c.exponent ? exponent : nullptr);

		std::vector<uint8_t> out(in.size());
		traced.clear();
		ASSERT_EQ(traced_raise(in.data(), uint32_t(in.size()), &key, out.data()), 0);
		EXPECT_EQ(traced.size(), c.products);

		const std::vector<product> want = defined_products(k, x.get(), e);
		ASSERT_EQ(want.size(), c.products);
		for (size_t i = 0; i < want.size() && i < traced.size(); i++) {
			SCOPED_TRACE("product " + std::to_string(i));
			EXPECT_EQ(traced[i].a, want[i].a);
			EXPECT_EQ(traced[i].b, want[i].b);
			EXPECT_EQ(traced[i].result, want[i].result);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(key_sizes, bigpow_products, ::testing::Values(2048, 2080, 4096),
			 [](const auto &info) { return std::to_string(info.param) + "_bits"; });

// Input n: every product is a multiple of n below R, and the last one is n
// itself, word for word; only the final subtraction turns it into zero.
TEST(bigpow_products, last_product_equal_to_n_gives_zero)
{
	for (int32_t bit_count : {2048, 4096}) {
		SCOPED_TRACE(bit_count);
		bn_ptr n = random_odd(bit_count);
		const rsa_numbers k = make_numbers(n.get(), bit_count);
		const modexp_key key = k.key(nullptr);
		std::vector<uint8_t> buf = k.modulus;
		traced.clear();
		ASSERT_EQ(traced_raise(buf.data(), uint32_t(buf.size()), &key, buf.data()), 0);
		ASSERT_FALSE(traced.empty());
		EXPECT_EQ(traced.back().result, to_words(n.get(), k.words));
		EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
	}
}

// montgomery_mul on its own, with operands anywhere below R rather than
// below n, and moduli from tiny to R - 1, so that passes carry into the
// 33rd bit far more often than RSA numbers make them; word counts on and
// off the fixed-size paths. Squaring passes the same array twice.
TEST(montgomery_mul, matches_the_definition_for_any_operands_below_r)
{
	for (uint32_t n : {64u, 65u, 96u, 127u, 128u}) {
		bn_ptr big_r = power_of_two(32 * int(n));
		bn_ptr r_minus_1 = bn_copy(big_r.get());
		check(BN_sub_word(r_minus_1.get(), 1));
		bn_ptr half_r_plus_1 = power_of_two(32 * int(n) - 1);
		check(BN_add_word(half_r_plus_1.get(), 1));

		std::vector<bn_ptr> moduli;
		moduli.push_back(random_odd(32 * int(n)));
		moduli.push_back(bn_copy(r_minus_1.get()));
		moduli.push_back(bn_copy(half_r_plus_1.get()));
		moduli.push_back(random_odd(32 * int(n) - 31));
		moduli.push_back(bn_word(3));

		for (const bn_ptr &m : moduli) {
			SCOPED_TRACE("n = " + std::to_string(n) + " words, m has " +
				     std::to_string(BN_num_bits(m.get())) + " bits");
			const rsa_numbers k = make_numbers(m.get(), 32 * int(n));
			const words mw = to_words(m.get(), n);
			const montgomery_key mkey = {n, k.n0inv, mw.data(), widest_product()};

			std::vector<std::pair<bn_ptr, bn_ptr>> operands;
			operands.emplace_back(bn_copy(r_minus_1.get()), bn_copy(r_minus_1.get()));
			operands.emplace_back(bn_copy(r_minus_1.get()), random_below(big_r.get()));
			operands.emplace_back(random_below(big_r.get()), random_below(big_r.get()));
			operands.emplace_back(random_below(big_r.get()), bn_word(0));

			for (const auto &[a, b] : operands) {
				const words aw = to_words(a.get(), n);
				const words bw = to_words(b.get(), n);
				const words want = to_words(
					defined_product(a.get(), b.get(), m.get(), k.n0inv, n)
						.get(),
					n);
				words result(n, 0xdeadbeef);
				montgomery_mul(&mkey, result.data(), aw.data(), bw.data());
				EXPECT_EQ(result, want);
				if (aw == bw) {
					montgomery_mul(&mkey, result.data(), aw.data(), aw.data());
					EXPECT_EQ(result, want) << "squaring";
				}
			}
		}
	}
}

// Each processor variant of the fast product on its own, the plain one on
// every machine, the others where the processor has them (montgomery_mul
// only ever runs the widest). On RSA-sized moduli and operands below them
// a variant settles every product itself, exactly as defined, whether the
// word count fills its blocks or not. Where a pass ends too close to R to
// call, it declines and leaves the result alone: with m = b = R - 1 the
// first pass ends at R - 1.
TEST(montgomery_mul, every_processor_variant_matches_the_definition)
{
	for (const product_variant &variant : product_variants) {
		if (!variant.runs_here()) {
			std::printf("%s variant: not on this processor\n", variant.name);
			continue;
		}
		for (uint32_t n : {64u, 65u, 96u, 127u, 128u}) {
			SCOPED_TRACE(std::string(variant.name) + ", n = " + std::to_string(n));
			bn_ptr m = random_odd(32 * int(n));
			const rsa_numbers k = make_numbers(m.get(), 32 * int(n));
			const words mw = to_words(m.get(), n);
			const montgomery_key mkey = {n, k.n0inv, mw.data(), variant.product};
			for (int round = 0; round < 8; round++) {
				bn_ptr a = random_below(m.get());
				bn_ptr b = round % 2 ? random_below(m.get()) : bn_copy(a.get());
				const words aw = to_words(a.get(), n);
				const words bw = to_words(b.get(), n);
				words result(n, 0xdeadbeef);
				ASSERT_TRUE(variant.product(&mkey, result.data(), aw.data(),
							    round % 2 ? bw.data() : aw.data()));
				EXPECT_EQ(result, to_words(defined_product(a.get(), b.get(),
									   m.get(), k.n0inv, n)
								   .get(),
							   n));
			}

			bn_ptr r_minus_1 = power_of_two(32 * int(n));
			check(BN_sub_word(r_minus_1.get(), 1));
			const rsa_numbers top = make_numbers(r_minus_1.get(), 32 * int(n));
			const words ones = to_words(r_minus_1.get(), n);
			const montgomery_key top_key = {n, top.n0inv, ones.data(), variant.product};
			words aw = to_words(random_below(r_minus_1.get()).get(), n);
			aw[0] |= 1;
			words result(n, 0xdeadbeef);
			EXPECT_FALSE(
				variant.product(&top_key, result.data(), aw.data(), ones.data()));
			EXPECT_EQ(result, words(n, 0xdeadbeef));
		}
	}
}

} // namespace
