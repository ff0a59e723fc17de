// SPDX-License-Identifier: BSD-2-Clause
// Control trees made from one public key: they hold the node the signer
// writes, and verify what that key signed and nothing else.
#include "curvesign.h"
#include "fit_verdict.h"
#include "signed_fit.h"
#include "treeauth.h"

#include <libfdt.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace bw::test;

std::vector<uint8_t> prop_bytes(const std::vector<uint8_t> &tree, const std::string &node,
				const char *prop)
{
	int len = 0;
	const int off = fdt_path_offset(tree.data(), node.c_str());
	const auto *p = static_cast<const uint8_t *>(fdt_getprop(tree.data(), off, prop, &len));
	return p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>{};
}

TEST(public_key_tree, holds_the_signers_numbers_and_verifies_its_signatures)
{
	const signed_fit s = sign_fixture("ecdsa-fit.dtb", "conf");
	const int conf = fdt_path_offset(s.fit.data(), "/configurations/conf-1");
	const struct {
		const char *key;
		const char *signer_node;
		const char *props[2];
	} cases[] = {
		{"p256.pem", "/signature/p256", {"ecdsa,x-point", "ecdsa,y-point"}},
		{"p384.pem", "/signature/p384", {"ecdsa,x-point", "ecdsa,y-point"}},
		{"rsa2048.pem", "/signature/key-rsa2048", {"rsa,modulus", "rsa,r-squared"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		std::vector<uint8_t> tree(8192);
		ASSERT_EQ(image_public_key_tree(tree.data(), int(tree.size()),
						fixture_path(c.key).c_str(), "pub", "conf"),
			  0);
		const bool rsa = std::string(c.key).rfind("rsa", 0) == 0;
		const std::string node = rsa ? "/signature/key-pub" : "/signature/pub";
		for (const char *prop : c.props) {
			EXPECT_FALSE(prop_bytes(tree, node, prop).empty()) << prop;
			EXPECT_EQ(prop_bytes(tree, node, prop),
				  prop_bytes(s.keys, c.signer_node, prop))
				<< prop;
		}
		EXPECT_EQ(prop_bytes(tree, node, "required"),
			  (std::vector<uint8_t>{'c', 'o', 'n', 'f', 0}));
		image_set_host_blob(tree.data());
		int ret = -1;
		stdout_of([&] { ret = fit_config_verify(s.fit.data(), conf); });
		EXPECT_EQ(ret, 0);
	}

	// A key that signed nothing of it verifies nothing.
	std::vector<uint8_t> tree(8192);
	ASSERT_EQ(image_public_key_tree(tree.data(), int(tree.size()),
					fixture_path("stranger2048.pem").c_str(), "pub", "conf"),
		  0);
	image_set_host_blob(tree.data());
	int ret = 0;
	stdout_of([&] { ret = fit_config_verify(s.fit.data(), conf); });
	EXPECT_NE(ret, 0);
	image_set_host_blob(nullptr);

	EXPECT_EQ(image_public_key_tree(tree.data(), int(tree.size()),
					fixture_path("p521.pem").c_str(), "pub", "conf"),
		  -EINVAL);
	EXPECT_EQ(image_public_key_tree(tree.data(), int(tree.size()),
					fixture_path("missing.pem").c_str(), "pub", "conf"),
		  -ENOKEY);
	image_release_keys();
}

// What a verifier makes of a FIT whose every signature is required, with
// `keys` as the control tree: the module's configuration check and the
// loader's verdict must agree.
bool verifies(const std::vector<uint8_t> &fit, const std::vector<uint8_t> &keys)
{
	const int conf = fdt_path_offset(fit.data(), "/configurations/conf-1");
	image_set_host_blob(keys.data());
	int module = -1, loader = -1;
	stdout_of([&] {
		module = fit_config_verify(fit.data(), conf);
		loader = fit_loader_verify(fit.data(), fit.size(), keys.data(), keys.size(),
					   nullptr, nullptr, nullptr);
	});
	image_set_host_blob(nullptr);
	EXPECT_EQ(module == 0, loader == 0) << module << " " << loader;
	return module == 0 && loader == 0;
}

// Key nodes the signer wrote from real keys, then one number changed: each
// is refused for its reason, and none of them counts in verification, where
// it stands for a required key.
TEST(key_node, a_node_a_loader_cannot_use_is_refused_and_never_counts)
{
	const signed_fit s = sign_fixture("ecdsa-fit.dtb", "conf");
	ASSERT_TRUE(verifies(s.fit, s.keys));
	using edit = std::function<void(void *tree, int node)>;
	const auto flip = [](const char *prop, int index) {
		return edit([=](void *tree, int node) {
			int len = 0;
			auto *p = static_cast<uint8_t *>(fdt_getprop_w(tree, node, prop, &len));
			ASSERT_TRUE(p && len > index) << prop;
			p[index] ^= 0x01;
		});
	};
	const auto exponent = [](uint64_t e) {
		return edit([=](void *tree, int node) {
			ASSERT_EQ(fdt_setprop_u64(tree, node, "rsa,exponent", e), 0);
		});
	};
	const auto curve = [](const char *name) {
		return edit([=](void *tree, int node) {
			ASSERT_EQ(fdt_setprop_string(tree, node, "ecdsa,curve", name), 0);
		});
	};
	const struct {
		const char *what;
		const char *node;
		edit change;
		const char *said;
	} cases[] = {
		{"R^2 mod n", "key-rsa2048", flip("rsa,r-squared", 200),
		 "rsa,r-squared does not match rsa,modulus"},
		{"the n0-inverse", "key-rsa2048", flip("rsa,n0-inverse", 3),
		 "rsa,n0-inverse does not match rsa,modulus"},
		{"the modulus", "key-rsa2048", flip("rsa,modulus", 100),
		 "does not match rsa,modulus"},
		{"exponent 1", "key-rsa2048", exponent(1), "rsa,exponent 1 is not a usable"},
		{"exponent 2", "key-rsa2048", exponent(2), "rsa,exponent 2 is not a usable"},
		{"an even exponent", "key-rsa2048", exponent(65536), "rsa,exponent 65536 is not"},
		{"a point off the curve", "p256", flip("ecdsa,y-point", 31), "not on the curve"},
		{"secp256k1", "p256", curve("secp256k1"),
		 "ecdsa,curve 'secp256k1' is not a curve a loader supports"},
		{"brainpoolP384r1", "p384", curve("brainpoolP384r1"),
		 "ecdsa,curve 'brainpoolP384r1' is not"},
		{"P-256 by its NIST name", "p256", curve("P-256"), "ecdsa,curve 'P-256' is not"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint8_t> keys = s.keys;
		const int node =
			fdt_path_offset(keys.data(), (std::string("/signature/") + c.node).c_str());
		ASSERT_GE(node, 0);
		c.change(keys.data(), node);
		char why[256] = "untouched";
		EXPECT_EQ(image_key_node_public_key(keys.data(), node, why, sizeof why), nullptr);
		EXPECT_NE(std::string(why).find(c.said), std::string::npos) << why;
		EXPECT_FALSE(verifies(s.fit, keys));
	}
}

// Signatures by real keys on curves that no loader verifies with, and their
// key nodes as the ECDSA module writes them: the verify operation of the
// row never takes such a key, whether the node is named or looked for, and
// the FIT it signed does not verify; the same with a P-256 key does.
TEST(key_node, keys_on_other_curves_verify_nothing)
{
	for (const auto &[key, good] : {std::pair{"p256.pem", true}, std::pair{"k256.pem", false},
					std::pair{"bp256.pem", false}}) {
		SCOPED_TRACE(key);
		const std::string path = fixture_path(key);
		signed_fit s = sign_fixture("ecdsa-fit.dtb", "conf");
		// Signature node conf-1/signature-1 (sha256,ecdsa256, "p256") signed
		// again by `key`, and the control tree holding only that key.
		const int sig = fdt_path_offset(s.fit.data(), "/configurations/conf-1/signature-1");
		ASSERT_GE(sig, 0);
		std::vector<data_region> regions;
		for (const tree_region &r : config_regions(s.fit, sig))
			regions.push_back({s.fit.data() + r.offset, int32_t(r.size)});
		sign_context info{};
		info.key_file = path.c_str();
		info.key_name = "p256";
		info.hash_algo = image_get_checksum_algo("sha256,ecdsa256");
		info.sig_algo = image_get_crypto_algo("sha256,ecdsa256");
		info.key_node = -1;
		uint8_t *value = nullptr;
		uint32_t value_len = 0;
		ASSERT_EQ(
			ecdsa_sign(&info, regions.data(), int(regions.size()), &value, &value_len),
			0);
		ASSERT_EQ(fdt_setprop_inplace(s.fit.data(), sig, "value", value, int(value_len)),
			  0);

		std::vector<uint8_t> keys(4096);
		ASSERT_EQ(fdt_create_empty_tree(keys.data(), int(keys.size())), 0);
		ASSERT_GE(fdt_add_subnode(keys.data(), 0, "signature"), 0);
		ASSERT_GE(ecdsa_add_verify_data(&info, keys.data()), 0);
		ASSERT_EQ(fdt_setprop_string(keys.data(), node_at(keys, "/signature/p256"),
					     "required", "conf"),
			  0);
		ASSERT_EQ(fdt_setprop_string(keys.data(), node_at(keys, "/signature"),
					     "required-mode", "any"),
			  0);
		const int node = node_at(keys, "/signature/p256");
		EXPECT_EQ(verifies(s.fit, keys), good);

		// The row's operation with the control tree alone, by the node's
		// name and by a walk of every key node.
		info.key_file = nullptr;
		info.key_blob = keys.data();
		for (const char *name : {"p256", "other"}) {
			info.key_name = name;
			EXPECT_EQ(info.sig_algo->verify(&info, regions.data(), int(regions.size()),
							value, value_len),
				  good ? 0 : 1)
				<< name;
		}
		std::free(value);

		char why[256] = "";
		EVP_PKEY *pub = image_key_node_public_key(keys.data(), node, why, sizeof why);
		EXPECT_EQ(pub != nullptr, good) << why;
		EVP_PKEY_free(pub);
	}
	image_release_keys();
}

} // namespace
