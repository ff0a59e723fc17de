// SPDX-License-Identifier: BSD-2-Clause
// The RSA signature operations: verification through bigpow_sw against
// control-tree keys, signing and key export, cross-checked with OpenSSL.
#include "imagelib.h"
#include "test_util.h"

#include <libfdt.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bw::test;

// A message with its PKCS#1 v1.5 signature by the 2048-bit key, which the verification tests start
// from. Each test reads its own copy.
struct signed_data {
	std::vector<uint8_t> data = read_file(fixture_path("data.bin"));
	std::vector<uint8_t> sig = read_file(fixture_path("sig-sha256-rsa2048-pkcs-1.5.bin"));
	// The region points into `data`, so it holds only while this object lives and `data` is not
	// resized.
	data_region region() const
	{
		return {data.data(), int32_t(data.size())};
	}
};

// Fills a request by looking up all three algorithm rows; the remaining fields stay zero. A
// `key_node` of -1 leaves the choice of key to `key_name`. The signing tests use it too, with no
// key tree, and then set `key_dir`. The pointers are borrowed, so names and tree must outlive the
// request.
sign_context verify_request(const void *keys, int key_node, const char *key_name,
			    const char *algo = "sha256,rsa2048", const char *padding = "pkcs-1.5")
{
	sign_context info{};
	info.key_name = key_name;
	info.algo_name = algo;
	info.hash_algo = image_get_checksum_algo(algo);
	info.sig_algo = image_get_crypto_algo(algo);
	info.pad_algo = image_get_padding_algo(padding);
	info.key_blob = keys;
	info.key_node = key_node;
	return info;
}

// A result of 0 means verified, 1 means that no key accepted the signature, and a negative errno
// that the search could not start. In the same two-key tree the hint "rsa4096" fails while "gone"
// succeeds: a hint that finds its node settles the choice, and the other keys are tried only when
// it finds none.
TEST(rsa_verify, chooses_the_key_node)
{
	const signed_data s;
	const data_region region = s.region();
	const auto one = load_tree("keys-one.dtb");
	const auto two = load_tree("keys-image.dtb");
	const auto none = load_tree("keys-none.dtb");
	struct row {
		const char *what;
		const std::vector<uint8_t> *keys;
		const char *key_path; // null: key node -1
		const char *key_name;
		int want;
	};
	const row rows[] = {
		{"named node", &one, "/signature/key-rsa2048", nullptr, 0},
		{"named node of another size", &two, "/signature/key-rsa4096", nullptr, 1},
		{"hint finds its key", &one, nullptr, "rsa2048", 0},
		{"hint names a key of another size", &two, nullptr, "rsa4096", 1},
		{"unknown hint tries every key", &two, nullptr, "gone", 0},
		{"no hint tries every key", &two, nullptr, nullptr, 0},
		{"no signature node", &none, nullptr, "rsa2048", -ENOENT},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const int node = r.key_path ? node_at(*r.keys, r.key_path) : -1;
		sign_context info = verify_request(r.keys->data(), node, r.key_name);
		EXPECT_EQ(rsa_verify(&info, &region, 1, s.sig.data(), uint32_t(s.sig.size())),
			  r.want);
	}
}

TEST(rsa_verify, refuses_signatures_of_the_wrong_length)
{
	const signed_data s;
	const data_region region = s.region();
	const auto keys = load_tree("keys-one.dtb");
	sign_context info = verify_request(keys.data(), -1, "rsa2048");
	// The first 256 bytes are still the valid signature, so only the extra byte can cause the
	// refusal. A wrong length is reported as -EINVAL, unlike the 1 for a signature that does not
	// match.
	std::vector<uint8_t> longer = s.sig;
	longer.push_back(0);
	EXPECT_EQ(rsa_verify(&info, &region, 1, longer.data(), uint32_t(longer.size())), -EINVAL);
	EXPECT_EQ(rsa_verify(&info, &region, 1, s.sig.data(), uint32_t(s.sig.size() - 1)), -EINVAL);
	EXPECT_EQ(rsa_verify(&info, &region, 1, s.sig.data(), 0), -EINVAL);
}

// A malformed key node gives 1, like a key that does not match, and not a negative errno. Each row
// damages one property of a key that otherwise verifies the signature.
TEST(rsa_verify, refuses_key_properties_of_the_wrong_size)
{
	const signed_data s;
	const data_region region = s.region();
	struct row {
		const char *prop;
		int len; // -1: remove the property
		int want;
	};
	const row rows[] = {
		{"rsa,num-bits", 2, 1},
		{"rsa,num-bits", 8, 1},
		{"rsa,num-bits", -1, 1},
		{"rsa,modulus", 255, 1},
		{"rsa,modulus", 257, 1},
		{"rsa,modulus", -1, 1},
		{"rsa,r-squared", 128, 1},
		{"rsa,r-squared", 512, 1},
		{"rsa,r-squared", -1, 1},
		{"rsa,n0-inverse", 8, 1},
		{"rsa,n0-inverse", 0, 1},
		{"rsa,exponent", 4, 1},
		{"rsa,exponent", 16, 1},
		// Without an exponent the key is taken as the usual 65537.
		{"rsa,exponent", -1, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.prop) + " " + std::to_string(r.len));
		// fdt_setprop needs free space in the tree to lengthen a property, as when rsa,r-squared
		// grows from 256 to 512 bytes.
		auto keys = load_tree("keys-one.dtb", 1024);
		const int node = node_at(keys, "/signature/key-rsa2048");
		if (r.len < 0) {
			ASSERT_EQ(fdt_delprop(keys.data(), node, r.prop), 0);
		} else {
			// Same leading bytes, new length, so only the size is wrong.
			int old_len = 0;
			const auto *old = static_cast<const uint8_t *>(
				fdt_getprop(keys.data(), node, r.prop, &old_len));
			std::vector<uint8_t> value(old, old + old_len);
			// Shortening cuts the tail and lengthening appends zeros: rsa,num-bits at 8 bytes
			// still starts with the correct 4-byte value. A length of 0 leaves an empty property,
			// which is a different case from a removed one.
			value.resize(size_t(r.len));
			ASSERT_EQ(fdt_setprop(keys.data(), node, r.prop, value.data(), r.len), 0);
		}
		// `node` is still valid here, since editing a node's properties does not move the start of
		// that node.
		sign_context info = verify_request(keys.data(), node, nullptr);
		EXPECT_EQ(rsa_verify(&info, &region, 1, s.sig.data(), uint32_t(s.sig.size())),
			  r.want);
	}
}

// The modulus and the other numbers stay correct; only the stated size disagrees with the
// algorithm's 256 * 8 = 2048 bits. 2080 is also a whole number of 32-bit words, so a check for
// word multiples alone would let it through.
TEST(rsa_verify, num_bits_must_match_the_algorithm)
{
	const signed_data s;
	const data_region region = s.region();
	auto keys = load_tree("keys-one.dtb");
	const int node = node_at(keys, "/signature/key-rsa2048");
	// Overwrites the big-endian cell in place; its length stays the same, so nothing in the tree
	// moves.
	fdt32_t *bits = reinterpret_cast<fdt32_t *>(
		prop_bytes(keys, "/signature/key-rsa2048", "rsa,num-bits"));
	*bits = cpu_to_fdt32(2080);
	sign_context info = verify_request(keys.data(), node, nullptr);
	EXPECT_EQ(rsa_verify(&info, &region, 1, s.sig.data(), uint32_t(s.sig.size())), 1);
}

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A file that does not open is recorded as a test failure and gives an empty pointer; a file
// without a readable private key gives an empty pointer too.
pkey_ptr read_key(const std::string &path)
{
	FILE *f = std::fopen(path.c_str(), "r");
	EXPECT_NE(f, nullptr);
	EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
	if (f)
		std::fclose(f);
	return pkey_ptr(key, EVP_PKEY_free);
}

// A second opinion on signatures, independent of rsa_verify. Any setup error counts as "does not
// verify".
bool openssl_verifies(EVP_PKEY *key, const char *md_name, bool pss,
		      const std::vector<uint8_t> &data, const uint8_t *sig, size_t sig_len)
{
	std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
								    EVP_MD_CTX_free);
	// Belongs to `ctx` and is freed with it.
	EVP_PKEY_CTX *pctx = nullptr;
	const EVP_MD *md = EVP_get_digestbyname(md_name);
	if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1)
		return false;
	// Without `pss`, OpenSSL's default for RSA keys applies, which is PKCS#1 v1.5. For PSS the
	// salt length is recovered from the signature, so the test does not prescribe what the signer
	// picks.
	if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
		    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1))
		return false;
	return EVP_DigestVerify(ctx.get(), sig, sig_len, data.data(), data.size()) == 1;
}

TEST(rsa_verify, refuses_a_signature_representative_at_or_above_the_modulus)
{
	// s + n raised to e is the same as s; RFC 8017 takes only s < n. Look
	// for a message whose signature leaves room for s + n in 256 bytes.
	const pkey_ptr key = read_key(fixture_path("rsa2048.pem"));
	// Allocated by the call below because it starts as null; both ways out of the search free it.
	BIGNUM *n = nullptr;
	ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "n", &n), 1);
	const auto keys = load_tree("keys-one.dtb");
	for (int attempt = 0; attempt < 3000; attempt++) {
		// The low byte of the counter fills the message and the high byte replaces its first byte,
		// so every attempt signs something different: attempt 300 (0x012C) gives 01 followed by
		// fifteen 2C. PKCS#1 v1.5 has no random part, so each run finds the same message.
		std::vector<uint8_t> data(16, uint8_t(attempt));
		data[0] = uint8_t(attempt >> 8);
		std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
									    EVP_MD_CTX_free);
		uint8_t sig[256];
		size_t sig_len = sizeof(sig);
		ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()),
			  1);
		ASSERT_EQ(EVP_DigestSign(ctx.get(), sig, &sig_len, data.data(), data.size()), 1);
		BIGNUM *sum = BN_bin2bn(sig, int(sig_len), nullptr);
		BN_add(sum, sum, n);
		const bool fits = BN_num_bytes(sum) <= 256;
		uint8_t shifted[256];
		// Padded on the left to exactly 256 bytes, so that the length check cannot be what refuses
		// it.
		if (fits)
			BN_bn2binpad(sum, shifted, 256);
		BN_free(sum);
		if (!fits)
			continue;
		const data_region region = {data.data(), int32_t(data.size())};
		sign_context info = verify_request(keys.data(), -1, "rsa2048");
		// The plain signature must pass first; the refusal of s + n is then due to its range and
		// not to the key or the message.
		EXPECT_EQ(rsa_verify(&info, &region, 1, sig, 256), 0);
		EXPECT_EQ(rsa_verify(&info, &region, 1, shifted, 256), 1);
		BN_free(n);
		return;
	}
	BN_free(n);
	GTEST_SKIP() << "this key's modulus leaves no room for s + n";
}

// Each signature is checked twice, by OpenSSL with the private key file and by rsa_verify with the
// key node exported from the same request, so an error shared by rsa_sign and rsa_verify would
// still show.
TEST(rsa_sign, signs_what_openssl_and_the_exported_key_accept)
{
	const signed_data s;
	const data_region region = s.region();
	struct row {
		const char *algo;
		const char *padding;
		const char *key;
	};
	const row rows[] = {
		{"sha256,rsa2048", "pkcs-1.5", "rsa2048"},
		{"sha1,rsa2048", "pss", "rsa2048"},
		{"sha512,rsa4096", "pss", "rsa4096"},
		{"sha384,rsa4096", "pkcs-1.5", "rsa4096"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.algo) + " " + r.padding);
		const std::string dir = BW_FIXTURE_DIR;
		sign_context info = verify_request(nullptr, -1, r.key, r.algo, r.padding);
		info.key_dir = dir.c_str();
		uint8_t *sig = nullptr;
		uint32_t sig_len = 0;
		ASSERT_EQ(rsa_sign(&info, &region, 1, &sig, &sig_len), 0);
		// The caller owns the buffer that rsa_sign returns and releases it with free().
		std::unique_ptr<uint8_t, decltype(&std::free)> owned(sig, std::free);
		EXPECT_EQ(int(sig_len), info.sig_algo->key_len);

		const pkey_ptr key = read_key(dir + "/" + r.key + ".pem");
		// Keeps the characters before the comma: in "sha256,rsa2048" it is at index 6, which
		// leaves "sha256".
		const std::string md(r.algo, std::string(r.algo).find(','));
		EXPECT_TRUE(openssl_verifies(key.get(), md.c_str(), std::string(r.padding) == "pss",
					     s.data, sig, sig_len));

		// The tree starts empty, so the export has to create /signature as well, without which
		// rsa_verify finds nowhere to look.
		std::vector<uint8_t> keys(8192);
		ASSERT_EQ(fdt_create_empty_tree(keys.data(), int(keys.size())), 0);
		info.require_keys = "image";
		const int node = rsa_add_verify_data(&info, keys.data());
		ASSERT_GT(node, 0);
		sign_context check = verify_request(keys.data(), -1, r.key, r.algo, r.padding);
		EXPECT_EQ(rsa_verify(&check, &region, 1, sig, sig_len), 0);
		// One changed bit must turn the same request from 0 to 1, which shows that the success
		// above depended on the signature's bytes.
		sig[0] ^= 0x80;
		EXPECT_EQ(rsa_verify(&check, &region, 1, sig, sig_len), 1);
	}
}

TEST(rsa_add_verify_data, matches_an_independently_computed_key_node)
{
	const std::string dir = BW_FIXTURE_DIR;
	sign_context info = verify_request(nullptr, -1, "rsa2048");
	info.key_dir = dir.c_str();
	info.require_keys = "image";
	std::vector<uint8_t> keys(8192);
	ASSERT_EQ(fdt_create_empty_tree(keys.data(), int(keys.size())), 0);
	const int node = rsa_add_verify_data(&info, keys.data());
	ASSERT_GT(node, 0);

	// keys-one.dtb holds the node that tests/fixtures/rsa-keynode computed.
	const auto reference = load_tree("keys-one.dtb");
	const int ref = node_at(reference, "/signature/key-rsa2048");
	for (const char *prop : {"rsa,num-bits", "rsa,n0-inverse", "rsa,exponent", "rsa,modulus",
				 "rsa,r-squared", "required", "key-name-hint"}) {
		SCOPED_TRACE(prop);
		int a_len = 0, b_len = 0;
		const auto *a =
			static_cast<const uint8_t *>(fdt_getprop(keys.data(), node, prop, &a_len));
		const auto *b = static_cast<const uint8_t *>(
			fdt_getprop(reference.data(), ref, prop, &b_len));
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		// Comparing vectors covers the lengths as well as the contents.
		EXPECT_EQ(std::vector<uint8_t>(a, a + a_len), std::vector<uint8_t>(b, b + b_len));
	}
	// A second export of the same key keeps the node rather than adding one.
	EXPECT_EQ(rsa_add_verify_data(&info, keys.data()), node);
	// The equal offset alone would not rule out a second node: libfdt inserts a new subnode ahead
	// of its older siblings, so it could take over this very offset. Having no sibling after it
	// settles the matter.
	EXPECT_EQ(fdt_next_subnode(keys.data(), node), -FDT_ERR_NOTFOUND);
}

TEST(rsa_sign, refuses_unusable_keys)
{
	const signed_data s;
	const data_region region = s.region();
	const std::string dir = BW_FIXTURE_DIR;
	uint8_t *sig = nullptr;
	uint32_t sig_len = 0;

	// The key file exists but holds a 4096-bit key, whose signatures would be 512 bytes where the
	// algorithm has 256; that is -EINVAL, while a key that cannot be found is -ENOENT.
	sign_context wrong_size = verify_request(nullptr, -1, "rsa4096", "sha256,rsa2048");
	wrong_size.key_dir = dir.c_str();
	EXPECT_EQ(rsa_sign(&wrong_size, &region, 1, &sig, &sig_len), -EINVAL);

	sign_context missing = verify_request(nullptr, -1, "absent", "sha256,rsa2048");
	missing.key_dir = dir.c_str();
	EXPECT_EQ(rsa_sign(&missing, &region, 1, &sig, &sig_len), -ENOENT);

	// A key directory without a key name is not enough to find a key.
	sign_context no_name = verify_request(nullptr, -1, nullptr, "sha256,rsa2048");
	no_name.key_dir = dir.c_str();
	EXPECT_EQ(rsa_sign(&no_name, &region, 1, &sig, &sig_len), -ENOENT);
	// The three calls share `sig`, so this shows that no refusal left a buffer behind for the
	// caller to free.
	EXPECT_EQ(sig, nullptr);
}

} // namespace
