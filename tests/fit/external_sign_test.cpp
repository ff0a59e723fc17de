// SPDX-License-Identifier: BSD-2-Clause
// The signer with signatures made outside the library: the callback gets the
// signed data itself, a signature is written only once it verifies with the
// control tree's key, and placeholders make room without any key.
#include "fit_verdict.h"
#include "imagelib.h"
#include "signed_fit.h"

#include <gtest/gtest.h>
#include <libfdt.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace bw::test;

// State shared between a test and the sign_here callback, which receives it as its argument. The
// sink holds a pointer to this very object, so an outside must stay in place: a copy's messages
// would still go to the original.
struct outside {
	std::string corrupt; // the node whose signature gets a flipped byte
	// Makes sign_here answer before it opens any key file.
	bool placeholders = false;
	int calls = 0;
	std::string err;
	fit_messages sink{[](void *arg, int stream, const char *text) {
				  if (stream == 2)
					  static_cast<outside *>(arg)->err += text;
			  },
			  this};
};

// Signs what it is handed with the fixture key of the node's name, as an
// openssl client of a signing service would: the bytes, hashed by OpenSSL.
int sign_here(void *arg, const char *path, const char *algo, const char *padding,
	      const char *key_name, const data_region *regions, int count, uint8_t **sig,
	      uint32_t *sig_len)
{
	auto &o = *static_cast<outside *>(arg);
	// Counted before the placeholder return, so both modes report the same number of calls.
	o.calls++;
	if (o.placeholders)
		return FIT_SIGN_PLACEHOLDER;
	// The regions are joined in the order given, because the one-shot signing call below takes a
	// single buffer.
	std::string data;
	for (int i = 0; i < count; i++)
		data.append(static_cast<const char *>(regions[i].data), size_t(regions[i].size));
	const std::string key_path = fixture_path(std::string(key_name) + ".pem");
	FILE *f = std::fopen(key_path.c_str(), "r");
	if (!f)
		return -FIT_ERR_NO_KEY;
	EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
	std::fclose(f);
	// The part before the comma names the hash, so "sha256,rsa2048" gives "sha256".
	const std::string hash(algo, std::strchr(algo, ','));
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	EVP_PKEY_CTX *pctx = nullptr;
	size_t len = 0;
	bool ok = key && ctx &&
		  EVP_DigestSignInit(ctx, &pctx, EVP_get_digestbyname(hash.c_str()), nullptr,
				     key) == 1;
	// Padding can be set only after the init call has supplied pctx, and before signing. Any other
	// name keeps OpenSSL's default for RSA, PKCS #1 v1.5. pctx belongs to ctx and is not freed on
	// its own.
	if (ok && std::strcmp(padding, "pss") == 0)
		ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1;
	// With no output buffer this call only reports the largest signature size; the second call
	// signs and sets the real length.
	ok = ok && EVP_DigestSign(ctx, nullptr, &len, nullptr, 0) == 1;
	*sig = static_cast<uint8_t *>(std::malloc(len));
	ok = ok && EVP_DigestSign(ctx, *sig, &len, reinterpret_cast<const uint8_t *>(data.data()),
				  data.size()) == 1;
	EVP_MD_CTX_free(ctx);
	EVP_PKEY_free(key);
	*sig_len = uint32_t(len);
	// One flipped bit in the middle, byte 128 of 256, keeps the length right, so only verification
	// can notice it.
	if (ok && o.corrupt == path)
		(*sig)[len / 2] ^= 1;
	return ok ? 0 : -FIT_ERR_IO;
}

// A FIT with room to grow and a control tree holding both public keys under the names that
// sign_here turns into private key files.
struct trees {
	std::vector<uint8_t> fit = load_tree("roundtrip.dtb", 16384);
	std::vector<uint8_t> keys = std::vector<uint8_t>(16384);
	trees()
	{
		EXPECT_EQ(fdt_create_empty_tree(keys.data(), int(keys.size())), 0);
		for (const char *name : {"rsa2048", "rsa4096"})
			EXPECT_GE(image_add_public_key(
					  keys.data(),
					  fixture_path(std::string(name) + ".pem").c_str(), name,
					  nullptr, "conf", 0),
				  0);
	}
	// The request names no key directory; signatures come from the callback and are checked
	// against keys. Fields not set here stay zero.
	int sign(outside &o)
	{
		fit_sign_request req{};
		req.fit = fit.data();
		req.keydest = keys.data();
		req.messages = &o.sink;
		req.sign_external = sign_here;
		req.sign_external_arg = &o;
		return fit_sign(&req);
	}
	std::vector<uint8_t> value(const char *path)
	{
		int len = 0;
		const auto *p = static_cast<const uint8_t *>(
			fdt_getprop(fit.data(), node_at(fit, path), "value", &len));
		// A missing property gives an empty vector, which cannot be mistaken for a value of zeros.
		return p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>();
	}
};

TEST(external_sign, signatures_of_the_signed_data_verify)
{
	trees t;
	outside o;
	ASSERT_EQ(t.sign(o), 0) << o.err;
	EXPECT_EQ(o.calls, 8);
	// The loader's verifier checks the result apart from the signer's own check.
	const int ret =
		fit_loader_verify_known(t.fit.data(), t.fit.size(), t.keys.data(), t.keys.size(),
					nullptr, nullptr, 0, nullptr, nullptr, nullptr);
	EXPECT_EQ(ret, 0);
}

TEST(external_sign, a_signature_that_does_not_verify_is_not_written)
{
	trees t;
	outside o;
	o.corrupt = "/configurations/conf-1/signature-1";
	EXPECT_EQ(t.sign(o), -FIT_ERR_MISMATCH);
	EXPECT_NE(o.err.find("The signature of '/configurations/conf-1/signature-1' does not "
			     "verify with the public key '/signature/key-rsa2048'"),
		  std::string::npos)
		<< o.err;
	// A 2048-bit RSA signature takes 256 bytes; zeros here mean the corrupted one never reached
	// the tree.
	EXPECT_EQ(t.value("/configurations/conf-1/signature-1"), std::vector<uint8_t>(256, 0));
}

TEST(external_sign, placeholders_need_no_key_and_publish_none)
{
	trees t;
	// Drops the keys that the constructor added, so signing has no public key to verify with.
	t.keys.assign(16384, 0);
	ASSERT_EQ(fdt_create_empty_tree(t.keys.data(), int(t.keys.size())), 0);
	const auto keys_before = t.keys;
	outside o;
	o.placeholders = true;
	ASSERT_EQ(t.sign(o), 0) << o.err;
	EXPECT_EQ(o.calls, 8);
	// The whole buffer is compared, unused space included, so any write to the control tree would
	// show.
	EXPECT_EQ(t.keys, keys_before);
	// Placeholders have the full signature length, 4096 / 8 = 512 bytes here and 2048 / 8 = 256
	// below.
	EXPECT_EQ(t.value("/images/kernel/signature-2"), std::vector<uint8_t>(512, 0));
	EXPECT_EQ(t.value("/configurations/conf-2/signature-1"), std::vector<uint8_t>(256, 0));
	// The hash values are filled all the same.
	EXPECT_EQ(t.value("/images/kernel/hash-1").size(), 32u);
}

} // namespace
