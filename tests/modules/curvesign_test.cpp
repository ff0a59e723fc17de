// SPDX-License-Identifier: BSD-2-Clause
// ECDSA signing, verification and key export, checked against the OpenSSL
// command line as an independent implementation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "curvesign.h"
#include "treeauth.h"
#include "run_tool.h"
#include "signed_fit.h"

#include <libfdt.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace bw::test;

// This directory is passed to the signer as key_dir and also spelled out in expected messages such
// as fixtures + "/p999.pem", so both uses have to share one string.
const std::string fixtures = BW_FIXTURE_DIR;

// The algorithm string drives two lookups, one for the hash and one for the curve part, so
// "sha512,ecdsa256" is a valid pairing of its own. Fields not set here are zero from the
// value-initialisation. key_node needs its explicit -1 because offset 0 is the root node in
// libfdt.
sign_context request(const char *algo, const char *key_dir, const char *key_name,
		     const char *key_file = nullptr)
{
	sign_context info{};
	info.key_dir = key_dir;
	info.key_name = key_name;
	info.key_file = key_file;
	info.algo_name = algo;
	info.hash_algo = image_get_checksum_algo(algo);
	info.sig_algo = image_get_crypto_algo(algo);
	info.pad_algo = image_get_padding_algo("pkcs-1.5");
	info.key_node = -1;
	return info;
}

// Googletest allows one stderr capture at a time, so fn must not call stderr_of itself. An ASSERT
// inside fn leaves only fn, not the test. Callers that ignore the result use this just to keep
// expected messages out of the test log.
std::string stderr_of(const std::function<void()> &fn)
{
	testing::internal::CaptureStderr();
	fn();
	return testing::internal::GetCapturedStderr();
}

// Runs a shell command line; its standard output.
std::string shell(const std::string &cmd, int *status = nullptr)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	char buf[512];
	size_t n;
	// When popen fails, p is null: the loop is skipped, the output stays empty and the status
	// becomes -1.
	while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	// pclose waits for the command and returns its wait status, not the bare exit code. Comparing
	// with 0 is still right for success, but an exit code of 1 would show up as 256.
	const int rc = p ? pclose(p) : -1;
	if (status)
		*status = rc;
	return out;
}

// The module's signatures are r || s, each a big-endian number of key_len bytes, while the openssl
// command reads the DER form, a sequence of two integers.
std::vector<uint8_t> raw_to_der(const uint8_t *raw, int key_len)
{
	ECDSA_SIG *sig = ECDSA_SIG_new();
	// ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them and they
	// must not be freed separately.
	ECDSA_SIG_set0(sig, BN_bin2bn(raw, key_len, nullptr),
		       BN_bin2bn(raw + key_len, key_len, nullptr));
	// A null der makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released with
	// OPENSSL_free after the copy.
	unsigned char *der = nullptr;
	const int len = i2d_ECDSA_SIG(sig, &der);
	std::vector<uint8_t> out(der, der + len);
	OPENSSL_free(der);
	ECDSA_SIG_free(sig);
	return out;
}

// The inverse of raw_to_der. DER integers vary in length, since leading zero bytes are dropped and
// a sign byte may be added, so each number is padded on the left to exactly key_len bytes.
std::vector<uint8_t> der_to_raw(const std::vector<uint8_t> &der, int key_len)
{
	// d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate variable.
	const unsigned char *p = der.data();
	ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
	EXPECT_NE(sig, nullptr);
	std::vector<uint8_t> raw(2 * size_t(key_len));
	const BIGNUM *r, *s;
	// r and s still belong to sig here and are valid only until ECDSA_SIG_free, so both are copied
	// out first.
	ECDSA_SIG_get0(sig, &r, &s);
	BN_bn2binpad(r, raw.data(), key_len);
	BN_bn2binpad(s, raw.data() + key_len, key_len);
	ECDSA_SIG_free(sig);
	return raw;
}

TEST(ecdsa, signatures_made_here_verify_with_the_openssl_command_line)
{
	const auto data = read_file(fixture_path("data.bin"));
	const data_region region = {data.data(), int32_t(data.size())};
	scratch_dir dir;
	// The third row pairs a 512-bit digest with a 256-bit curve. ECDSA then uses only the leftmost
	// 256 bits of the digest, and both implementations have to agree on that.
	for (auto [algo, key, md] : {std::tuple{"sha256,ecdsa256", "p256", "sha256"},
				     std::tuple{"sha384,ecdsa384", "p384", "sha384"},
				     std::tuple{"sha512,ecdsa256", "p256", "sha512"}}) {
		SCOPED_TRACE(algo);
		sign_context info = request(algo, fixtures.c_str(), key);
		uint8_t *sig = nullptr;
		uint32_t len = 0;
		ASSERT_EQ(ecdsa_sign(&info, &region, 1, &sig, &len), 0);
		// The caller owns the signature and releases it with free. The owner is set up before the
		// next ASSERT, which would otherwise return without freeing it.
		std::unique_ptr<uint8_t, decltype(&std::free)> owned(sig, std::free);
		// Two numbers of key_len bytes each: 64 bytes for P-256, 96 for P-384. The hash has no
		// influence on the length.
		ASSERT_EQ(int(len), 2 * info.sig_algo->key_len);
		EXPECT_EQ(ecdsa_verify(&info, &region, 1, sig, len), 0);

		write_file(dir.file("sig.der"), raw_to_der(sig, info.sig_algo->key_len));
		const std::string pub = dir.file("pub.pem");
		shell("openssl ec -in " + fixture_path(std::string(key) + ".pem") +
		      " -pubout -out " + pub + " 2>/dev/null");
		int status = 0;
		const std::string out = shell(std::string("openssl dgst -") + md + " -verify " +
						      pub + " -signature " + dir.file("sig.der") +
						      " " + fixture_path("data.bin"),
					      &status);
		EXPECT_EQ(status, 0);
		EXPECT_EQ(out, "Verified OK\n");
	}
}

TEST(ecdsa, signatures_of_the_openssl_command_line_verify_here)
{
	const auto data = read_file(fixture_path("data.bin"));
	const data_region region = {data.data(), int32_t(data.size())};
	scratch_dir dir;
	shell("openssl dgst -sha384 -sign " + fixture_path("p384.pem") + " -out " +
	      dir.file("sig.der") + " " + fixture_path("data.bin"));
	auto raw = der_to_raw(read_file(dir.file("sig.der")), 48);
	sign_context info = request("sha384,ecdsa384", fixtures.c_str(), "p384");
	EXPECT_EQ(ecdsa_verify(&info, &region, 1, raw.data(), uint32_t(raw.size())), 0);
	// With 48-byte halves, byte 50 is the third byte of s. The length stays 96, so the call gets
	// past the length check and returns 1 for a mismatch instead of a negative error.
	raw[50] ^= 0x08;
	std::string err = stderr_of([&] {
		EXPECT_EQ(ecdsa_verify(&info, &region, 1, raw.data(), uint32_t(raw.size())), 1);
	});
	EXPECT_EQ(err, "WARNING: Signature is fake news!\n");
}

TEST(ecdsa, failures_in_order)
{
	const auto data = read_file(fixture_path("data.bin"));
	const data_region region = {data.data(), int32_t(data.size())};
	std::vector<uint8_t> good(64);
	{
		// A fresh signature is made for the table, because ECDSA signatures normally differ from
		// run to run and the rows need one that really matches the data.
		sign_context info = request("sha256,ecdsa256", fixtures.c_str(), "p256");
		uint8_t *sig = nullptr;
		uint32_t len = 0;
		ASSERT_EQ(ecdsa_sign(&info, &region, 1, &sig, &len), 0);
		good.assign(sig, sig + len);
		std::free(sig);
	}
	const std::string long_dir(1100, 'd');
	auto flipped = good;
	flipped[10] ^= 1;
	auto longer = good;
	longer.push_back(0);
	const auto shorter = std::vector<uint8_t>(good.begin(), good.end() - 1);
	// The optional fields tell a missing name or directory, passed on as null, from one that is
	// present but wrong.
	struct row {
		const char *what;
		const char *algo;
		std::optional<std::string> key_dir, key_name, key_file;
		std::vector<uint8_t> sig;
		int ret;
		std::string err;
	};
	// Negative results mean that the check could not be carried out; 1 means it was carried out
	// and the signature did not match. In the cut-path row the directory alone exceeds 1023
	// characters, so the key name and ".pem" vanish from the message. In the P-521 row, 521 / 8 is
	// 65 whole bytes, reported as 65 * 8 = 520 bits.
	const std::vector<row> rows = {
		{"no key name",
		 "sha256,ecdsa256",
		 fixtures,
		 {},
		 {},
		 good,
		 -22,
		 "keyfile, keyname, or key-name-hint missing\n"},
		{"no key directory",
		 "sha256,ecdsa256",
		 {},
		 "p256",
		 {},
		 good,
		 -22,
		 "keyfile, keyname, or key-name-hint missing\n"},
		{"no such key file",
		 "sha256,ecdsa256",
		 fixtures,
		 "p999",
		 {},
		 good,
		 -2,
		 "Can not get key file '" + fixtures + "/p999.pem'\n"},
		{"a path cut to 1023 characters",
		 "sha256,ecdsa256",
		 long_dir,
		 "p256",
		 {},
		 good,
		 -2,
		 "Can not get key file '" + long_dir.substr(0, 1023) + "'\n"},
		{"not PEM",
		 "sha256,ecdsa256",
		 {},
		 {},
		 fixture_path("data.bin"),
		 good,
		 -5,
		 "Can not read key from '" + fixture_path("data.bin") + "'\n"},
		{"an RSA key",
		 "sha256,ecdsa256",
		 fixtures,
		 "rsa2048",
		 {},
		 good,
		 -22,
		 "'" + fixtures + "/rsa2048.pem' is not an ECDSA key\n"},
		{"a P-384 key for a 256-bit algorithm",
		 "sha256,ecdsa256",
		 {},
		 {},
		 fixture_path("p384.pem"),
		 good,
		 -22,
		 "Expected a 256-bit key, got 384-bit key\n"},
		{"a P-521 key counts 65 bytes",
		 "sha256,ecdsa384",
		 {},
		 {},
		 fixture_path("p521.pem"),
		 good,
		 -22,
		 "Expected a 384-bit key, got 520-bit key\n"},
		{"a signature one byte long",
		 "sha256,ecdsa256",
		 fixtures,
		 "p256",
		 {},
		 longer,
		 -22,
		 "Signature has wrong length\n"},
		{"a signature one byte short",
		 "sha256,ecdsa256",
		 fixtures,
		 "p256",
		 {},
		 shorter,
		 -22,
		 "Signature has wrong length\n"},
		{"a flipped bit",
		 "sha256,ecdsa256",
		 fixtures,
		 "p256",
		 {},
		 flipped,
		 1,
		 "WARNING: Signature is fake news!\n"},
		{"key_file wins over directory and name", "sha256,ecdsa256", "/nowhere", "nothing",
		 fixture_path("p256.pem"), good, 0, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		sign_context info = request(r.algo, r.key_dir ? r.key_dir->c_str() : nullptr,
					    r.key_name ? r.key_name->c_str() : nullptr,
					    r.key_file ? r.key_file->c_str() : nullptr);
		int ret = 0;
		const std::string err = stderr_of([&] {
			ret = ecdsa_verify(&info, &region, 1, r.sig.data(), uint32_t(r.sig.size()));
		});
		EXPECT_EQ(ret, r.ret);
		EXPECT_EQ(err, r.err);
	}
}

TEST(ecdsa, a_failed_sign_hands_nothing_out)
{
	const auto data = read_file(fixture_path("data.bin"));
	const data_region region = {data.data(), int32_t(data.size())};
	const std::string rsa = fixture_path("rsa2048.pem");
	sign_context info = request("sha256,ecdsa256", nullptr, nullptr, rsa.c_str());
	uint8_t *sig = nullptr;
	// 99 is a sentinel: finding it again after the call shows that the failure did not write the
	// length.
	uint32_t len = 99;
	stderr_of([&] { EXPECT_EQ(ecdsa_sign(&info, &region, 1, &sig, &len), -22); });
	EXPECT_EQ(sig, nullptr);
	EXPECT_EQ(len, 99u);
}

// The public point as the OpenSSL command line prints it: 04 || x || y.
std::vector<uint8_t> cli_public_point(const std::string &key)
{
	const std::string text = shell("openssl ec -in " + key + " -noout -text 2>/dev/null");
	const size_t start = text.find("pub:"), end = text.find("ASN1 OID");
	std::string hex;
	// Starting four characters on skips "pub:" itself, whose b is a hex digit and would shift
	// every following pair by one. Up to "ASN1 OID" there are only digits, colons and white space,
	// so keeping the hex digits is enough.
	for (size_t i = start + 4; i < end; i++)
		if (std::isxdigit(static_cast<unsigned char>(text[i])))
			hex += text[i];
	std::vector<uint8_t> bytes;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
	return bytes;
}

// A missing property gives an empty vector, the same as one with no bytes, so comparing with a
// non-empty value also proves that the property exists.
std::vector<uint8_t> prop(const std::vector<uint8_t> &t, int node, const char *name)
{
	int len = 0;
	const auto *p = static_cast<const uint8_t *>(fdt_getprop(t.data(), node, name, &len));
	return p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>{};
}

TEST(ecdsa_add_verify_data, writes_the_point_openssl_prints)
{
	for (auto [algo, key, curve, bytes] :
	     {std::tuple{"sha256,ecdsa256", "p256", "prime256v1", 32},
	      std::tuple{"sha384,ecdsa384", "p384", "secp384r1", 48}}) {
		SCOPED_TRACE(key);
		std::vector<uint8_t> keys(4096);
		ASSERT_EQ(fdt_create_empty_tree(keys.data(), int(keys.size())), 0);
		ASSERT_GE(fdt_add_subnode(keys.data(), 0, "signature"), 0);
		sign_context info = request(algo, fixtures.c_str(), key);
		const int node = ecdsa_add_verify_data(&info, keys.data());
		// Errors are negative and 0 is the root, so a newly made subnode has to have a positive
		// offset.
		ASSERT_GT(node, 0);
		EXPECT_STREQ(fdt_get_name(keys.data(), node, nullptr), key);
		const std::string want_curve =
			shell("openssl ec -in " + fixture_path(std::string(key) + ".pem") +
			      " -noout -text 2>/dev/null | sed -n 's/^ASN1 OID: //p'");
		EXPECT_EQ(want_curve, std::string(curve) + "\n");
		const auto c = prop(keys, node, "ecdsa,curve");
		// Strings in a device tree are stored with their terminating NUL, which counts towards the
		// property length.
		EXPECT_EQ(std::string(c.begin(), c.end()), std::string(curve) + '\0');
		const auto point = cli_public_point(fixture_path(std::string(key) + ".pem"));
		// One prefix byte and two coordinates: 65 bytes for P-256, 97 for P-384. The slices below
		// rely on this size.
		ASSERT_EQ(point.size(), 1 + 2 * size_t(bytes));
		EXPECT_EQ(prop(keys, node, "ecdsa,x-point"),
			  std::vector<uint8_t>(point.begin() + 1, point.begin() + 1 + bytes));
		EXPECT_EQ(prop(keys, node, "ecdsa,y-point"),
			  std::vector<uint8_t>(point.begin() + 1 + bytes, point.end()));
		// Nothing else is written.
		int count = 0, p;
		fdt_for_each_property_offset (p, keys.data(), node)
			count++;
		// The three are the curve name and the two coordinates checked above.
		EXPECT_EQ(count, 3);
	}
}

TEST(ecdsa_add_verify_data, failures_and_what_stays_in_the_tree)
{
	// The tree's total size is the whole buffer, so the slack after its content is free for new
	// nodes until a case packs it away.
	auto empty_tree = [](int size, bool with_signature) {
		std::vector<uint8_t> t(size_t(size), 0);
		EXPECT_EQ(fdt_create_empty_tree(t.data(), size), 0);
		if (with_signature) {
			EXPECT_GE(fdt_add_subnode(t.data(), 0, "signature"), 0);
		}
		return t;
	};
	sign_context info = request("sha256,ecdsa256", fixtures.c_str(), "p256");

	// No /signature: nothing changes.
	auto bare = empty_tree(4096, false);
	// The whole buffer is compared later, slack included, so even a change that was rolled back
	// incompletely would show.
	const auto bare_before = bare;
	std::string err = stderr_of(
		[&] { EXPECT_EQ(ecdsa_add_verify_data(&info, bare.data()), -FDT_ERR_NOTFOUND); });
	EXPECT_EQ(err, "Could not find 'signature node: FDT_ERR_NOTFOUND\n");
	EXPECT_EQ(bare, bare_before);

	// A second export of the same name: refused, the first node untouched.
	auto tree = empty_tree(4096, true);
	const int first = ecdsa_add_verify_data(&info, tree.data());
	ASSERT_GT(first, 0);
	const auto after_first = tree;
	err = stderr_of(
		[&] { EXPECT_EQ(ecdsa_add_verify_data(&info, tree.data()), -FDT_ERR_EXISTS); });
	EXPECT_EQ(err, "Could not create 'p256' node: FDT_ERR_EXISTS\n");
	EXPECT_EQ(tree, after_first);

	// No room for the node at all.
	auto full = empty_tree(4096, true);
	// Packing lowers the recorded total size to what the content needs. libfdt goes by that size,
	// so nothing can be added although the vector still has 4096 bytes.
	ASSERT_EQ(fdt_pack(full.data()), 0);
	err = stderr_of(
		[&] { EXPECT_EQ(ecdsa_add_verify_data(&info, full.data()), -FDT_ERR_NOSPACE); });
	EXPECT_EQ(err, "Could not create 'p256' node: FDT_ERR_NOSPACE\n");

	// Room for the node but not for the curve: the empty node stays.
	auto tight = empty_tree(4096, true);
	ASSERT_EQ(fdt_pack(tight.data()), 0);
	// 16 bytes are exactly one empty node: 4 for the begin tag, 8 for "p256" with its NUL and
	// padding, 4 for the end tag. The first property then finds no room.
	fdt_set_totalsize(tight.data(), fdt_totalsize(tight.data()) + 16);
	err = stderr_of(
		[&] { EXPECT_EQ(ecdsa_add_verify_data(&info, tight.data()), -FDT_ERR_NOSPACE); });
	EXPECT_EQ(err, "");
	const int left = fdt_path_offset(tight.data(), "/signature/p256");
	ASSERT_GE(left, 0);
	// For a node without properties, libfdt reports "not found" when asked for the first one.
	EXPECT_EQ(fdt_first_property_offset(tight.data(), left), -FDT_ERR_NOTFOUND);

	// A key file without a name: "default-key".
	auto unnamed = empty_tree(4096, true);
	const std::string p256 = fixture_path("p256.pem");
	sign_context by_file = request("sha256,ecdsa256", nullptr, nullptr, p256.c_str());
	const int node = ecdsa_add_verify_data(&by_file, unnamed.data());
	ASSERT_GT(node, 0);
	EXPECT_STREQ(fdt_get_name(unnamed.data(), node, nullptr), "default-key");

	// Neither: refused before the tree is touched.
	auto untouched = empty_tree(4096, true);
	const auto untouched_before = untouched;
	sign_context nothing = request("sha256,ecdsa256", nullptr, nullptr);
	stderr_of([&] { EXPECT_EQ(ecdsa_add_verify_data(&nothing, untouched.data()), -22); });
	EXPECT_EQ(untouched, untouched_before);
}

TEST(ecdsa, a_configuration_signed_by_the_command_line_verifies_against_the_exported_key)
{
	// Sign ecdsa-fit.dtb here for its hashed-nodes and the key node, then
	// replace conf-1's P-256 signature with one that OpenSSL's command line
	// makes over the same bytes.
	auto [fit, keys] = sign_fixture("ecdsa-fit.dtb", "conf");
	// With these two no longer required, p256 is the only key the configuration must satisfy, and
	// the expected output names it alone.
	for (const char *key : {"/signature/p384", "/signature/key-rsa2048"}) {
		ASSERT_EQ(fdt_delprop(keys.data(), node_at(keys, key), "required"), 0);
	}
	const int sig = node_at(fit, "/configurations/conf-1/signature-1");
	// The regions are joined in list order, since the digest depends on the order of the bytes as
	// well as on their content.
	std::vector<uint8_t> covered;
	for (const tree_region &r : config_regions(fit, sig))
		covered.insert(covered.end(), fit.begin() + r.offset,
			       fit.begin() + r.offset + r.size);

	scratch_dir dir;
	write_file(dir.file("covered"), covered);
	shell("openssl dgst -sha256 -sign " + fixture_path("p256.pem") + " -out " +
	      dir.file("sig.der") + " " + dir.file("covered"));
	const auto raw = der_to_raw(read_file(dir.file("sig.der")), 32);
	// The in-place setter accepts only a value of the existing length, here 64 bytes. Nothing in
	// the FIT moves, so sig and the other offsets stay valid.
	ASSERT_EQ(fdt_setprop_inplace(fit.data(), sig, "value", raw.data(), int(raw.size())), 0);

	image_set_host_blob(keys.data());
	int ret = -1;
	const std::string out = stdout_of([&] {
		ret = fit_config_verify(fit.data(), node_at(fit, "/configurations/conf-1"));
	});
	EXPECT_EQ(ret, 0) << out;
	EXPECT_EQ(out, "sha256,ecdsa256:p256+ \n");
	// One bit of the configuration's kernel property changes while its length stays the same, so
	// the tree remains well formed and only the signed content differs.
	prop_bytes(fit, "/configurations/conf-1", "kernel")[0] ^= 1;
	stdout_of([&] {
		ret = fit_config_verify(fit.data(), node_at(fit, "/configurations/conf-1"));
	});
	EXPECT_EQ(ret, -1);
	// The host blob is global to the image library and points into keys, which is destroyed when
	// the test ends, so it has to be cleared for later tests.
	image_set_host_blob(nullptr);
}

} // namespace
