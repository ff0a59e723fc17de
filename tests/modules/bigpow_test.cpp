// SPDX-License-Identifier: BSD-2-Clause
// bigpow_sw against OpenSSL's BN_mod_exp, and its refusals.
#include "bigpow.h"
#include "bigpow_numbers.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace bigpow_numbers;

namespace {

std::string hex(const BIGNUM *b)
{
	char *s = BN_bn2hex(b);
	std::string out = s ? s : "?";
	OPENSSL_free(s);
	return out;
}

bn_ptr expected_power(const BIGNUM *x, uint64_t e, const BIGNUM *n)
{
	bn_ctx_ptr ctx(BN_CTX_new());
	check(ctx != nullptr);
	bn_ptr r = bn_new();
	bn_ptr be = bn_word(e);
	check(BN_mod_exp(r.get(), x, be.get(), n, ctx.get()));
	return r;
}

struct size_case {
	int32_t bit_count;
	int modulus_bits; // 2050 bits still means 64 words, so a 2048-bit n
};

void PrintTo(const size_case &c, std::ostream *os)
{
	*os << c.bit_count << " bits";
}

class bigpow_matches_openssl : public ::testing::TestWithParam<size_case> {};

// Every exponent shape (the null pointer's 65537, e = 3 without a loop,
// set bits above bit 31, random odd ones up to bit 63, all 64 bits set)
// on the inputs 0, 1, n - 1 and random ones, written to a separate buffer
// and in place. The exponent always sits at an odd address, so a load that
// assumed alignment would trip UBSan.
TEST_P(bigpow_matches_openssl, for_every_exponent_and_input)
{
	const size_case sc = GetParam();
	bn_ptr n = random_odd(sc.modulus_bits);
	const rsa_numbers k = make_numbers(n.get(), sc.bit_count);
	const size_t len = 4 * k.words;
	SCOPED_TRACE("n = " + hex(n.get()));

	std::random_device seed;
	std::mt19937_64 rng(seed());
	const std::vector<std::optional<uint64_t>> exponents = {
		std::nullopt,
		3,
		(1ull << 32) + 1,
		(1ull << 40) + (1ull << 35) + 3,
		rng() | 1,
		rng() | 1 | (1ull << 63),
		~0ull,
	};

	std::vector<bn_ptr> inputs;
	inputs.push_back(bn_word(0));
	inputs.push_back(bn_word(1));
	inputs.push_back(bn_copy(n.get()));
	check(BN_sub_word(inputs.back().get(), 1));
	inputs.push_back(random_below(n.get()));
	inputs.push_back(random_below(n.get()));

	uint8_t exponent_store[9];
	uint8_t *const exponent_at_odd_address = exponent_store + 1;

	for (const auto &e : exponents) {
		const uint64_t e_value = e.value_or(65537);
		if (e)
			store_exponent(exponent_at_odd_address, *e);
		const modexp_key key = k.key(e ? exponent_at_odd_address : nullptr);
		for (const bn_ptr &x : inputs) {
			SCOPED_TRACE("e = " + std::to_string(e_value) +
				     (e ? "" : " (null pointer)") + ", x = " + hex(x.get()));
			const std::vector<uint8_t> in = to_bytes(x.get(), len);
			const std::vector<uint8_t> want =
				to_bytes(expected_power(x.get(), e_value, n.get()).get(), len);

			std::vector<uint8_t> out(len, 0x5a);
			ASSERT_EQ(bigpow_sw(in.data(), uint32_t(len), &key, out.data()), 0);
			EXPECT_EQ(out, want);

			std::vector<uint8_t> buf = in;
			ASSERT_EQ(bigpow_sw(buf.data(), uint32_t(len), &key, buf.data()), 0);
			EXPECT_EQ(buf, want) << "in place";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(key_sizes, bigpow_matches_openssl,
			 ::testing::Values(size_case{2048, 2048}, size_case{3072, 3072},
					   size_case{4096, 4096}, size_case{2050, 2048},
					   // word counts between the common key sizes
					   size_case{2080, 2080}, size_case{4064, 4064}),
			 [](const auto &info) {
				 return std::to_string(info.param.bit_count) + "_bits";
			 });

// A length beyond 4 x N: the result fills the first 4 x N bytes and the
// rest of the input follows unchanged; the buffers are exactly `len` long,
// so AddressSanitizer sees any access beyond them.
TEST(bigpow, longer_length_keeps_the_tail_of_the_input)
{
	bn_ptr n = random_odd(2048);
	const rsa_numbers k = make_numbers(n.get(), 2048);
	const modexp_key key = k.key(nullptr);
	bn_ptr x = random_below(n.get());
	const std::vector<uint8_t> want =
		to_bytes(expected_power(x.get(), 65537, n.get()).get(), 256);

	std::vector<uint8_t> in = to_bytes(x.get(), 256);
	const std::vector<uint8_t> tail = {1, 2, 3, 4, 5, 6, 7};
	in.insert(in.end(), tail.begin(), tail.end());
	std::vector<uint8_t> expected = want;
	expected.insert(expected.end(), tail.begin(), tail.end());

	std::vector<uint8_t> out(in.size(), 0x5a);
	ASSERT_EQ(bigpow_sw(in.data(), uint32_t(in.size()), &key, out.data()), 0);
	EXPECT_EQ(out, expected);
	ASSERT_EQ(bigpow_sw(in.data(), uint32_t(in.size()), &key, in.data()), 0);
	EXPECT_EQ(in, expected) << "in place";
}

struct failure_case {
	const char *what;
	void (*spoil)(const modexp_key *&key, modexp_key &k, uint8_t *exponent, uint32_t &len);
	int result;
};

// Refusals in their order (no key, then key size and pointers, then the
// exponent, then a short length), each with the output untouched, whether
// separate from the input or the same buffer.
TEST(bigpow, refusals_come_in_order_and_leave_the_output_alone)
{
	const failure_case cases[] = {
		{"no key",
		 [](const modexp_key *&key, modexp_key &, uint8_t *, uint32_t &) { key = nullptr; },
		 -9},
		{"bit_count 0",
		 [](const modexp_key *&, modexp_key &k, uint8_t *, uint32_t &) { k.bit_count = 0; },
		 -14},
		{"bit_count 2047",
		 [](const modexp_key *&, modexp_key &k, uint8_t *, uint32_t &) {
			 k.bit_count = 2047;
		 },
		 -14},
		{"bit_count 4097",
		 [](const modexp_key *&, modexp_key &k, uint8_t *, uint32_t &) {
			 k.bit_count = 4097;
		 },
		 -14},
		{"bit_count negative",
		 [](const modexp_key *&, modexp_key &k, uint8_t *, uint32_t &) {
			 k.bit_count = -2048;
		 },
		 -14},
		{"null modulus",
		 [](const modexp_key *&, modexp_key &k, uint8_t *, uint32_t &) {
			 k.modulus = nullptr;
		 },
		 -14},
		{"null r_squared",
		 [](const modexp_key *&, modexp_key &k, uint8_t *, uint32_t &) {
			 k.r_squared = nullptr;
		 },
		 -14},
		{"exponent 0",
		 [](const modexp_key *&, modexp_key &, uint8_t *e, uint32_t &) {
			 store_exponent(e, 0);
		 },
		 -22},
		{"exponent 1",
		 [](const modexp_key *&, modexp_key &, uint8_t *e, uint32_t &) {
			 store_exponent(e, 1);
		 },
		 -22},
		{"exponent 2",
		 [](const modexp_key *&, modexp_key &, uint8_t *e, uint32_t &) {
			 store_exponent(e, 2);
		 },
		 -22},
		{"exponent 65536",
		 [](const modexp_key *&, modexp_key &, uint8_t *e, uint32_t &) {
			 store_exponent(e, 65536);
		 },
		 -22},
		{"exponent 2^63",
		 [](const modexp_key *&, modexp_key &, uint8_t *e, uint32_t &) {
			 store_exponent(e, 1ull << 63);
		 },
		 -22},
		{"length 4 x N - 1",
		 [](const modexp_key *&, modexp_key &, uint8_t *, uint32_t &len) { len -= 1; },
		 -22},
		{"length 0",
		 [](const modexp_key *&, modexp_key &, uint8_t *, uint32_t &len) { len = 0; }, -22},
		{"key size is checked before the exponent",
		 [](const modexp_key *&, modexp_key &k, uint8_t *e, uint32_t &) {
			 k.bit_count = 4097;
			 store_exponent(e, 2);
		 },
		 -14},
		{"null modulus is checked before the exponent",
		 [](const modexp_key *&, modexp_key &k, uint8_t *e, uint32_t &) {
			 k.modulus = nullptr;
			 store_exponent(e, 0);
		 },
		 -14},
		{"missing R^2 is checked before the length",
		 [](const modexp_key *&, modexp_key &k, uint8_t *, uint32_t &len) {
			 k.r_squared = nullptr;
			 len = 3;
		 },
		 -14},
	};

	bn_ptr n = random_odd(2048);
	const rsa_numbers k = make_numbers(n.get(), 2048);
	const std::vector<uint8_t> in = to_bytes(random_below(n.get()).get(), 256);

	uint8_t exponent[8];
	store_exponent(exponent, 3);
	{
		const modexp_key good = k.key(exponent);
		std::vector<uint8_t> out(256);
		ASSERT_EQ(bigpow_sw(in.data(), 256, &good, out.data()), 0)
			<< "the unspoilt key must work for the table to mean "
			   "anything";
	}

	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.what);
		for (bool in_place : {false, true}) {
			SCOPED_TRACE(in_place ? "in place" : "separate output");
			modexp_key spoilt = k.key(exponent);
			const modexp_key *key = &spoilt;
			uint32_t len = 256;
			store_exponent(exponent, 3);
			c.spoil(key, spoilt, exponent, len);

			std::vector<uint8_t> buf = in;
			std::vector<uint8_t> out(256, 0x5a);
			uint8_t *const dst = in_place ? buf.data() : out.data();
			const std::vector<uint8_t> before(dst, dst + 256);
			EXPECT_EQ(bigpow_sw(buf.data(), len, key, dst), c.result);
			EXPECT_EQ(std::vector<uint8_t>(dst, dst + 256), before);
			EXPECT_EQ(buf, in) << "the input was written";
		}
	}
}

} // namespace
