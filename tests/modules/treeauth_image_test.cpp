// SPDX-License-Identifier: BSD-2-Clause
// Required image signatures checked against control trees, with keys and
// signatures made by the OpenSSL command line (tests/fixtures/generate).
#include "treeauth.h"
#include "test_util.h"

#include <libfdt.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace bw::test;

struct image_result {
	int ret;
	int no_sigs;
	std::string out;
};

// Checks the required signatures of one image against `keys`. The data normally comes from the
// image's own node; `data_override` hands the verifier other bytes while the FIT stays as it is,
// so a test can change the data alone.
image_result verify_image(const std::vector<uint8_t> &fit, const char *image,
			  const std::vector<uint8_t> &keys,
			  const std::vector<uint8_t> *data_override = nullptr)
{
	const int node = node_at(fit, (std::string("/images/") + image).c_str());
	int len = 0;
	const char *data = static_cast<const char *>(fdt_getprop(fit.data(), node, "data", &len));
	uint64_t size = uint64_t(len);
	if (data_override) {
		data = reinterpret_cast<const char *>(data_override->data());
		size = data_override->size();
	}
	image_result r{};
	// A value no test expects, so a verifier that left no_sigs unwritten would show up.
	r.no_sigs = -7;
	r.out = stdout_of([&] {
		r.ret = fit_image_verify_required_sigs(fit.data(), node, data, size, keys.data(),
						       &r.no_sigs);
	});
	return r;
}

std::vector<std::string> image_names(const std::vector<uint8_t> &fit)
{
	std::vector<std::string> names;
	int node;
	fdt_for_each_subnode (node, fit.data(), node_at(fit, "/images"))
		names.emplace_back(fdt_get_name(fit.data(), node, nullptr));
	return names;
}

// keys-image.dtb with only the key `hint` left required.
std::vector<uint8_t> requiring_only(const std::string &hint)
{
	auto keys = load_tree("keys-image.dtb", 64);
	for (const char *other : {"rsa2048", "rsa4096"}) {
		if (hint == other)
			continue;
		// EXPECT rather than ASSERT, which needs a void function. A `hint` that names neither key
		// would strip "required" from both.
		EXPECT_EQ(
			fdt_delprop(keys.data(),
				    node_at(keys, (std::string("/signature/key-") + other).c_str()),
				    "required"),
			0);
	}
	return keys;
}

TEST(image_signatures, every_hash_size_and_padding_verifies_and_tampering_is_refused)
{
	const auto both = load_tree("keys-image.dtb");
	const auto fit = load_tree("signed-matrix.dtb");
	const auto names = image_names(fit);
	ASSERT_EQ(names.size(), 12u);
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		// The expected text is read from the image's name: the hash up to the first '-', the key
		// size from the four characters after "rsa". A name such as "sha256-pss-rsa4096" would
		// give "sha256,rsa4096" and the hint "rsa4096".
		const std::string algo = name.substr(0, name.find('-')) + ",rsa" +
					 name.substr(name.find("rsa") + 3, 4);
		const std::string hint = "rsa" + name.substr(name.find("rsa") + 3, 4);
		const std::string other = hint == "rsa2048" ? "rsa4096" : "rsa2048";
		const auto keys = requiring_only(hint);
		image_result r = verify_image(fit, name.c_str(), keys);
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(r.no_sigs, 0);
		EXPECT_EQ(r.out, algo + ":" + hint + "+ \n");

		// Each required key wants a signature of its own: the one
		// signature, made with one key, does not satisfy the other.
		r = verify_image(fit, name.c_str(), both);
		EXPECT_EQ(r.ret, -1);
		EXPECT_EQ(r.no_sigs, 1);
		// Searched for, not compared whole: if the image's own key comes first in the control
		// tree, its "+" line stands ahead of this text.
		EXPECT_NE(r.out.find(algo + ":" + hint +
				     "- \nFailed to verify required signature "
				     "'key-" +
				     other + "'\n"),
			  std::string::npos)
			<< r.out;

		int len = 0;
		const void *p = fdt_getprop(fit.data(), node_at(fit, ("/images/" + name).c_str()),
					    "data", &len);
		std::vector<uint8_t> data(static_cast<const uint8_t *>(p),
					  static_cast<const uint8_t *>(p) + len);
		// One bit in the middle of the copy is flipped while the FIT is untouched, so the refusal
		// shows that the signature is checked against the bytes passed in, not the ones in the
		// node.
		data[len / 2] ^= 0x10;
		r = verify_image(fit, name.c_str(), keys, &data);
		EXPECT_EQ(r.ret, -1);
		EXPECT_EQ(r.no_sigs, 1);
		EXPECT_EQ(r.out, algo + ":" + hint + "- \n" +
					 "Failed to verify required signature 'key-" + hint +
					 "'\n");

		auto bad_sig = fit;
		prop_bytes(bad_sig, ("/images/" + name + "/signature-1").c_str(), "value")[7] ^= 1;
		r = verify_image(bad_sig, name.c_str(), keys);
		EXPECT_EQ(r.ret, -1);
		EXPECT_EQ(r.no_sigs, 1);
	}
}

TEST(image_signatures, walk_over_signature_nodes)
{
	const auto keys = load_tree("keys-one.dtb");
	const auto fit = load_tree("edge-fit.dtb");
	const std::string failed = "Failed to verify required signature 'key-rsa2048'\n";
	struct row {
		const char *image;
		int ret;
		int no_sigs;
		std::string out;
	};
	// With one required key the walk runs once over the signature nodes, printing a result for
	// each until one verifies. A missing algo leaves "- " alone on its line, and a missing
	// key-name-hint is printed as such but does not stop the signature from verifying. In these
	// rows no_sigs is 0 exactly when the image verified.
	const row rows[] = {
		{"no-signature", -1, 1, failed},
		// The node after the verified one is not looked at, '@' or not.
		{"second-verifies", 0, 0, "sha256,rsa2048:rsa2048- \nsha256,rsa2048:rsa2048+ \n"},
		{"at-sign-first", -1, 1,
		 " error!\nNode name contains @ for 'hash@1' hash node in 'at-sign-first' "
		 "image node\n" +
			 failed},
		{"default-padding", 0, 0, "sha256,rsa2048:rsa2048+ \n"},
		{"no-key-hint", 0, 0, "sha256,rsa2048:(no key-name-hint)+ \n"},
		{"pss-longest-salt", 0, 0, "sha256,rsa2048:rsa2048+ \n"},
		{"unknown-crypto", -1, 1, "sha256,rsa1024:rsa2048- \n" + failed},
		{"unknown-padding", -1, 1, "sha256,rsa2048:rsa2048- \n" + failed},
		{"no-algo", -1, 1, "- \n" + failed},
		{"no-value", -1, 1, "sha256,rsa2048:rsa2048- \n" + failed},
		{"wrong-hash", -1, 1, "sha1,rsa2048:rsa2048- \n" + failed},
	};
	for (const row &want : rows) {
		SCOPED_TRACE(want.image);
		const image_result r = verify_image(fit, want.image, keys);
		EXPECT_EQ(r.ret, want.ret);
		EXPECT_EQ(r.no_sigs, want.no_sigs);
		EXPECT_EQ(r.out, want.out);
	}
}

// Nothing required means success without a line of output, even for an image with no signature or
// with '@' in a node name. no_sigs comes back as 1, which is how a caller can tell this from a
// verified image, where it is 0.
TEST(image_signatures, control_trees_that_require_nothing_for_images)
{
	const auto fit = load_tree("edge-fit.dtb");
	for (const char *name : {"keys-none.dtb", "keys-empty.dtb", "keys-not-image.dtb"}) {
		SCOPED_TRACE(name);
		const auto keys = load_tree(name);
		for (const char *image : {"default-padding", "no-signature", "at-sign-first"}) {
			const image_result r = verify_image(fit, image, keys);
			EXPECT_EQ(r.ret, 0);
			EXPECT_EQ(r.no_sigs, 1);
			EXPECT_EQ(r.out, "");
		}
	}
}

TEST(image_signatures, a_key_outside_the_control_tree_is_refused)
{
	const auto fit = load_tree("edge-fit.dtb");
	// signature-1 of second-verifies is by a key the tree lacks; on its own
	// (the good signature-2 renamed away) the image must fail.
	auto only_stranger = load_tree("edge-fit.dtb", 64);
	const int node = node_at(only_stranger, "/images/second-verifies/signature-2");
	// Under its new name the node is no longer taken for a signature, so the walk goes past it and
	// reaches signature@3, whose '@' is refused.
	ASSERT_EQ(fdt_set_name(only_stranger.data(), node, "hash-2"), 0);
	const image_result r =
		verify_image(only_stranger, "second-verifies", load_tree("keys-one.dtb"));
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.out, "sha256,rsa2048:rsa2048- \n"
			 " error!\nNode name contains @ for 'signature@3' hash node in "
			 "'second-verifies' image node\n"
			 "Failed to verify required signature 'key-rsa2048'\n");
}

// Changes the header field alone; the vector keeps its length, so an inflated size claims bytes
// that do not exist.
void set_total_size(std::vector<uint8_t> &tree, uint32_t size)
{
	fdt_set_totalsize(tree.data(), size);
}

TEST(image_signatures, check_sig_messages)
{
	const auto keys = load_tree("keys-one.dtb");
	const auto fit = load_tree("edge-fit.dtb");
	// 0x10000000 is the largest total size accepted, and one more is refused. The tree is
	// otherwise the same valid one in both cases.
	auto at_limit = fit;
	set_total_size(at_limit, 0x10000000);
	auto over_limit = fit;
	set_total_size(over_limit, 0x10000001);
	struct row {
		const std::vector<uint8_t> *tree;
		const char *node;
		int ret;
		const char *message; // null: none
	};
	const row rows[] = {
		{&fit, "/images/default-padding/signature-1", 0, nullptr},
		{&at_limit, "/images/default-padding/signature-1", 0, nullptr},
		{&over_limit, "/images/default-padding/signature-1", -1, "Total size too large"},
		{&fit, "/images/no-algo/signature-1", -1, "Can't get hash algo property"},
		{&fit, "/images/unknown-crypto/signature-1", -1, "Unknown signature algorithm"},
		{&fit, "/images/unknown-padding/signature-1", -1, "Unknown signature algorithm"},
		{&fit, "/images/no-value/signature-1", -1, "Can't get hash value property"},
		{&fit, "/images/wrong-hash/signature-1", -1, "Verification failed"},
	};
	int data_len = 0;
	const void *data =
		fdt_getprop(fit.data(), node_at(fit, "/images/default-padding"), "data", &data_len);
	for (const row &want : rows) {
		SCOPED_TRACE(want.node);
		// A successful check has to set the message to null; starting from a real string shows
		// that it does so and does not just leave the pointer alone.
		const char *message = "untouched";
		int ret = 0;
		stdout_of([&] {
			ret = fit_image_check_sig(want.tree->data(), node_at(*want.tree, want.node),
						  data, uint64_t(data_len), keys.data(), -1,
						  &message);
		});
		EXPECT_EQ(ret, want.ret);
		if (want.message)
			EXPECT_STREQ(message, want.message);
		else
			EXPECT_EQ(message, nullptr);
	}
}

TEST(image_signatures, data_too_large_for_one_region_is_refused_unread)
{
	const auto keys = load_tree("keys-one.dtb");
	const auto fit = load_tree("edge-fit.dtb");
	// The size passed below is 2147483648, one more than a signed 32-bit int holds, and a single
	// byte backs it. The size must be checked before the data is read, or the read would run past
	// `byte`.
	const char byte = 0;
	const char *message = nullptr;
	int ret = 0;
	stdout_of([&] {
		ret = fit_image_check_sig(fit.data(),
					  node_at(fit, "/images/default-padding/signature-1"),
					  &byte, uint64_t(1) << 31, keys.data(), -1, &message);
	});
	EXPECT_EQ(ret, -1);
	EXPECT_STREQ(message, "Image data too large");
}

TEST(image_signatures, oversized_total_size_fails_every_signature_node)
{
	auto fit = load_tree("edge-fit.dtb");
	set_total_size(fit, 0x10000001);
	const image_result r = verify_image(fit, "second-verifies", load_tree("keys-one.dtb"));
	EXPECT_EQ(r.ret, -1);
	// Both signature nodes print a bare "- " without algo or hint, because the size is refused
	// before those are reported. signature-2, which verifies in the unchanged tree, fails here
	// too.
	EXPECT_EQ(r.out, "- \n- \n error!\nNode name contains @ for 'signature@3' hash node "
			 "in 'second-verifies' image node\n"
			 "Failed to verify required signature 'key-rsa2048'\n");
}

TEST(image_signatures, damaged_structure_under_the_image_is_reported)
{
	const auto keys = load_tree("keys-one.dtb");
	const std::string corrupt =
		" error!\nCorrupted or truncated tree for '(none)' hash node in "
		"'no-signature' image node\n"
		"Failed to verify required signature 'key-rsa2048'\n";
	// A bad tag where the image's first subnode begins, and a structure
	// block that ends there: the walk stops on the error code.
	auto bad_tag = load_tree("edge-fit.dtb");
	const int sub = node_at(bad_tag, "/images/no-signature/hash-1");
	const uint32_t tag = cpu_to_fdt32(0x7f);
	std::memcpy(bad_tag.data() + fdt_off_dt_struct(bad_tag.data()) + sub, &tag, 4);
	auto truncated = load_tree("edge-fit.dtb");
	// `sub` was found in the other copy, but both come from the same file, so it fits here too.
	// The structure block now ends just where the subnode's tag would be read.
	fdt_set_size_dt_struct(truncated.data(), uint32_t(sub));

	for (auto *fit : {&bad_tag, &truncated}) {
		const image_result r = verify_image(*fit, "no-signature", keys);
		EXPECT_EQ(r.ret, -1);
		EXPECT_EQ(r.no_sigs, 1);
		EXPECT_EQ(r.out, corrupt);
	}
}

TEST(region_list, converts_offsets_into_pointers)
{
	const std::vector<uint8_t> blob(64);
	const tree_region regions[] = {{0, 8}, {40, 24}};
	data_region given[2];
	// With an array given, the list is written into it and the same pointer is returned; with
	// null, the function allocates one that the caller must release with free.
	EXPECT_EQ(fit_region_make_list(blob.data(), regions, 2, given), given);
	EXPECT_EQ(given[0].data, blob.data());
	EXPECT_EQ(given[1].data, blob.data() + 40);
	EXPECT_EQ(given[1].size, 24);

	data_region *owned = fit_region_make_list(blob.data(), regions, 2, nullptr);
	ASSERT_NE(owned, nullptr);
	EXPECT_EQ(owned[1].data, blob.data() + 40);
	std::free(owned);

	// With a count of 0 the array comes back unwritten; the odd address and size are there as
	// markers to show it.
	data_region untouched = {&blob, 5};
	EXPECT_EQ(fit_region_make_list(blob.data(), regions, 0, &untouched), &untouched);
	EXPECT_EQ(untouched.data, &blob);
	EXPECT_EQ(untouched.size, 5);
}

} // namespace
