// Control trees made from one public key: they hold the node the signer
// writes, and verify what that key signed and nothing else.
#include "signed_fit.h"
#include "treeauth.h"

#include <libfdt.h>

#include <string>
#include <vector>

namespace {

using namespace bw::test;

// Gives an empty vector when the node or the property is absent, because fdt_getprop returns null
// for a negative offset too. An absent property therefore looks the same as an empty one.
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
		// An RSA key's node has "key-" before the given name and an EC key's does not: "pub"
		// becomes /signature/key-pub for rsa2048.pem and /signature/pub for p256.pem.
		const bool rsa = std::string(c.key).rfind("rsa", 0) == 0;
		const std::string node = rsa ? "/signature/key-pub" : "/signature/pub";
		for (const char *prop : c.props) {
			// Without this, a property missing from both trees would compare equal below.
			EXPECT_FALSE(prop_bytes(tree, node, prop).empty()) << prop;
			EXPECT_EQ(prop_bytes(tree, node, prop),
				  prop_bytes(s.keys, c.signer_node, prop))
				<< prop;
		}
		EXPECT_EQ(prop_bytes(tree, node, "required"),
			  (std::vector<uint8_t>{'c', 'o', 'n', 'f', 0}));
		// fit_config_verify takes no control tree as an argument, so it must be set here first.
		// The pointer refers to this iteration's tree and is replaced before the next
		// verification.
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
	// Starts at 0, the opposite of the expected outcome, so the check cannot pass on the initial
	// value.
	int ret = 0;
	stdout_of([&] { ret = fit_config_verify(s.fit.data(), conf); });
	EXPECT_NE(ret, 0);
	// Drops the pointer before the buffer is written again and goes out of scope.
	image_set_host_blob(nullptr);

	// A key that is present but unsupported gives -EINVAL, while a file that cannot be found gives
	// -ENOKEY.
	EXPECT_EQ(image_public_key_tree(tree.data(), int(tree.size()),
					fixture_path("p521.pem").c_str(), "pub", "conf"),
		  -EINVAL);
	EXPECT_EQ(image_public_key_tree(tree.data(), int(tree.size()),
					fixture_path("missing.pem").c_str(), "pub", "conf"),
		  -ENOKEY);
	image_release_keys();
}

} // namespace
