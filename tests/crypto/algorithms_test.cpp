// SPDX-License-Identifier: BSD-2-Clause
// Algorithm look-ups, region hashing and big numbers as tree properties.
#include "imagelib.h"
#include "test_util.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

// The part before the comma selects the checksum row and the part after it the crypto row, each
// without regard to the other, so a name with one unknown half still finds the other row. Each
// part must match in full and in case: "sha256,rsa2048x" gives a 32-byte digest but no crypto row,
// and "SHA256,rsa2048" the reverse.
TEST(algorithm_lookup, names_select_rows)
{
	struct row {
		const char *name;
		int digest_len; // 0: no checksum row
		int key_len;    // 0: no crypto row
	};
	const row rows[] = {
		{"sha1,rsa2048", 20, 256},   {"sha256,rsa3072", 32, 384},
		{"sha384,rsa4096", 48, 512}, {"sha512,rsa2048", 64, 256},
		{"sha256", 32, 0},           {"sha256,rsa1024", 32, 0},
		{"sha256,rsa2048x", 32, 0},  {"md5,rsa2048", 0, 256},
		{"SHA256,rsa2048", 0, 256},  {"", 0, 0},
		{",rsa2048", 0, 256},        {"sha256,", 32, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		const hash_method *hash = image_get_checksum_algo(r.name);
		const sig_method *sig = image_get_crypto_algo(r.name);
		// A missing row counts as 0, so one comparison checks both that the row exists and that it
		// has the right size.
		EXPECT_EQ(hash ? hash->digest_len : 0, r.digest_len);
		EXPECT_EQ(sig ? sig->key_len : 0, r.key_len);
	}
	EXPECT_NE(image_get_padding_algo("pkcs-1.5"), nullptr);
	EXPECT_NE(image_get_padding_algo("pss"), nullptr);
	EXPECT_EQ(image_get_padding_algo("PSS"), nullptr);
	EXPECT_EQ(image_get_padding_algo(nullptr), nullptr);
	EXPECT_EQ(image_get_checksum_algo(nullptr), nullptr);
}

TEST(region_hash, regions_hash_as_their_concatenation)
{
	const std::string text = "the quick brown fox jumps over the lazy dog";
	// Pieces of 4, 0 and 39 bytes make up the 43-byte text; the empty one in the middle must
	// neither add to the hash nor end it early.
	const data_region regions[] = {{text.data(), 4},
				       {text.data() + 4, 0},
				       {text.data() + 4, int32_t(text.size() - 4)}};
	for (const char *name : {"sha1", "sha256", "sha384", "sha512"}) {
		SCOPED_TRACE(name);
		const hash_method *hash = image_get_checksum_algo(name);
		ASSERT_NE(hash, nullptr);
		// 64 bytes hold the longest digest here, SHA-512.
		uint8_t got[64], want[64];
		unsigned int want_len = 0;
		ASSERT_EQ(hash->calculate(hash->name, regions, 3, got), 0);
		ASSERT_EQ(EVP_Digest(text.data(), text.size(), want, &want_len,
				     EVP_get_digestbyname(name), nullptr),
			  1);
		ASSERT_EQ(int(want_len), hash->digest_len);
		EXPECT_EQ(std::vector<uint8_t>(got, got + want_len),
			  std::vector<uint8_t>(want, want + want_len));
	}
	const hash_method *sha256 = image_get_checksum_algo("sha256");
	// Region sizes are signed, so -1 has to be refused rather than turned into a huge unsigned
	// length.
	const data_region negative = {text.data(), -1};
	uint8_t out[32];
	EXPECT_NE(sha256->calculate(sha256->name, &negative, 1, out), 0);
}

TEST(fdt_bignum, writes_fixed_width_big_endian)
{
	std::vector<uint8_t> tree(4096);
	ASSERT_EQ(fdt_create_empty_tree(tree.data(), int(tree.size())), 0);
	struct row {
		const char *hex;
		int bits;
		bool ok;
		std::vector<uint8_t> bytes;
	};
	// 0x100000000 needs 33 bits and so must fail at 32 rather than lose its top bit. The value 5
	// would fit in 24 bits, so that row fails for its width alone.
	const row rows[] = {
		{"1234", 32, true, {0, 0, 0x12, 0x34}},
		{"10001", 64, true, {0, 0, 0, 0, 0, 1, 0, 1}},
		{"0", 32, true, {0, 0, 0, 0}},
		{"FFFFFFFF", 32, true, {0xff, 0xff, 0xff, 0xff}},
		{"100000000", 32, false, {}},
		{"-5", 32, false, {}},
		{"5", 0, false, {}},
		{"5", 24, false, {}},
		{"5", -32, false, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.hex) + "/" + std::to_string(r.bits));
		BIGNUM *bn = nullptr;
		ASSERT_GT(BN_hex2bn(&bn, r.hex), 0);
		// Clears the previous row's value, so that finding no property after a refusal says
		// something about this call. The first round has nothing to delete, hence the ignored
		// result.
		fdt_delprop(tree.data(), 0, "n");
		const int ret = fdt_add_bignum(tree.data(), 0, "n", bn, r.bits);
		// Freed ahead of the assertions, which may leave the test early.
		BN_free(bn);
		if (!r.ok) {
			EXPECT_LT(ret, 0);
			EXPECT_EQ(fdt_getprop(tree.data(), 0, "n", nullptr), nullptr);
			continue;
		}
		ASSERT_EQ(ret, 0);
		int len = 0;
		const auto *p =
			static_cast<const uint8_t *>(fdt_getprop(tree.data(), 0, "n", &len));
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(std::vector<uint8_t>(p, p + len), r.bytes);
	}
}

} // namespace
