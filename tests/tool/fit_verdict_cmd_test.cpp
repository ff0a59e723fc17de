// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit verify as the loader's verdict: what a changed byte, a
// missing hash or an extra node does, with the image data inline or after
// the tree.
#include "fit_layouts.h"
#include "run_tool.h"

#include <libfdt.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace bw::test;

// roundtrip.dtb signed by the command, both keys required for configurations.
struct signed_set {
	scratch_dir dir;
	std::string keys, fit;
};

void sign_into(signed_set &s, const std::string &source, const char *require)
{
	s.keys = s.dir.file("ctl.dtb");
	s.fit = s.dir.file("signed.itb");
	const tool_result r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys",
					s.keys, "--require", require, "--output", s.fit, source});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
}

tool_result verify(const signed_set &s, const tree &fit, std::vector<std::string> extra = {})
{
	const std::string path = s.dir.file("judged.itb");
	write_file(path, fit);
	std::vector<std::string> args = {"fit", "verify", "--keys", s.keys};
	args.insert(args.end(), extra.begin(), extra.end());
	args.push_back(path);
	return run_tool(args);
}

bool says(const tool_result &r, const std::string &line)
{
	return r.out.find(line) != std::string::npos;
}

TEST(fit_verdict, changed_image_data_fails_in_every_layout)
{
	signed_set s;
	sign_into(s, fixture_path("roundtrip.dtb"), "conf");
	const tree signed_fit = read_file(s.fit);
	for (layout how : {layout::inline_data, layout::offset, layout::position}) {
		SCOPED_TRACE(layout_name(how));
		const tree fit = externalize(signed_fit, how);
		tool_result r = verify(s, fit);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_TRUE(says(r, "configuration 'conf-1': signature verified\n")) << r.out;
		EXPECT_TRUE(says(r, "configuration 'conf-2': signature verified\n"));

		struct row {
			const char *image, *hash, *algo;
		};
		for (const row &c :
		     {row{"kernel", "hash-1", "sha256"}, row{"fdt-1", "hash-1", "sha1"},
		      row{"ramdisk", "hash-1", "sha512"}}) {
			SCOPED_TRACE(c.image);
			tree changed = fit;
			data_of(changed, c.image)[7] ^= 0x80;
			r = verify(s, changed);
			EXPECT_EQ(r.status, 1) << r.out;
			const std::string why = std::string("hash node '") + c.hash + "' (" +
						c.algo + ") does not match the data";
			EXPECT_TRUE(says(r, std::string("image '") + c.image + "': FAILED (" + why +
						    ")\n"))
				<< r.out;
			EXPECT_TRUE(says(r, std::string("configuration 'conf-2': FAILED (image '") +
						    c.image + "': " + why + ")\n"))
				<< r.out;
		}

		// The ramdisk is booted by conf-2 only: conf-1 is not concerned,
		// but the FIT as a whole is.
		tree changed = fit;
		data_of(changed, "ramdisk")[0] ^= 1;
		r = verify(s, changed, {"--config", "conf-1"});
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_FALSE(says(r, "ramdisk")) << r.out;
		EXPECT_TRUE(says(r, "configuration 'conf-1': signature verified\n"));
		EXPECT_EQ(verify(s, changed, {"--config", "conf-2"}).status, 1);
		EXPECT_EQ(verify(s, changed).status, 1);
	}
}

TEST(fit_verdict, an_image_without_a_hash_node_is_covered_by_nothing)
{
	auto unsigned_fit = load_tree("roundtrip.dtb");
	ASSERT_EQ(fdt_del_node(unsigned_fit.data(), node_at(unsigned_fit, "/images/fdt-1/hash-1")),
		  0);
	signed_set s;
	write_file(s.dir.file("source.itb"), unsigned_fit);
	sign_into(s, s.dir.file("source.itb"), "conf");
	const tree signed_fit = read_file(s.fit);
	for (layout how : {layout::inline_data, layout::offset, layout::position}) {
		SCOPED_TRACE(layout_name(how));
		const tool_result r = verify(s, externalize(signed_fit, how));
		EXPECT_EQ(r.status, 1) << r.out;
		EXPECT_TRUE(says(r,
				 "configuration 'conf-1': FAILED (image 'fdt-1' is not covered by "
				 "the signature"))
			<< r.out;
	}
	// A crc32 is no stand-in: it authenticates nothing.
	auto crc_only = load_tree("roundtrip.dtb", 256);
	ASSERT_EQ(fdt_setprop_string(crc_only.data(), node_at(crc_only, "/images/fdt-1/hash-1"),
				     "algo", "crc32"),
		  0);
	signed_set c;
	write_file(c.dir.file("source.itb"), crc_only);
	sign_into(c, c.dir.file("source.itb"), "conf");
	const tool_result r = verify(c, read_file(c.fit));
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_TRUE(says(r, "image 'fdt-1' is not covered by the signature")) << r.out;
}

TEST(fit_verdict, an_image_node_with_a_unit_address_beside_the_signed_one_fails)
{
	signed_set s;
	sign_into(s, fixture_path("roundtrip.dtb"), "conf");
	tree fit = read_file(s.fit);
	fit.resize(fit.size() + 8192);
	ASSERT_EQ(fdt_open_into(fit.data(), fit.data(), int(fit.size())), 0);
	// A loader looking "kernel" up may be answered with the first node whose
	// name before the '@' matches.
	const int extra = fdt_add_subnode(fit.data(), node_at(fit, "/images"), "kernel@1");
	ASSERT_GE(extra, 0);
	ASSERT_EQ(fdt_setprop_string(fit.data(), extra, "data", "not the signed kernel"), 0);
	tool_result r = verify(s, fit);
	EXPECT_EQ(r.status, 2) << r.out;
	EXPECT_NE(r.err.find("node 'kernel@1' under '/images' carries a unit address"),
		  std::string::npos)
		<< r.err;
	r = verify(s, fit, {"--config", "conf-1"});
	EXPECT_EQ(r.status, 2) << r.out;
}

TEST(fit_verdict, a_wrong_integrity_hash_beside_a_right_one_fails)
{
	// Image keys: the data is authenticated by the image signature, and
	// every hash node must still match.
	auto with_sha1 = load_tree("roundtrip.dtb", 256);
	const int node =
		fdt_add_subnode(with_sha1.data(), node_at(with_sha1, "/images/kernel"), "hash-2");
	ASSERT_GE(node, 0);
	ASSERT_EQ(fdt_setprop_string(with_sha1.data(), node, "algo", "sha1"), 0);
	signed_set s;
	write_file(s.dir.file("source.itb"), with_sha1);
	sign_into(s, s.dir.file("source.itb"), "image");
	tree fit = read_file(s.fit);
	ASSERT_EQ(verify(s, fit).status, 1); // the ramdisk carries no signature
	tool_result r = verify(s, fit, {"--config", "conf-1"});
	EXPECT_EQ(r.status, 0) << r.out;
	prop_bytes(fit, "/images/kernel/hash-2", "value")[0] ^= 1;
	r = verify(s, fit, {"--config", "conf-1"});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_TRUE(says(r, "image 'kernel': FAILED (hash node 'hash-2' (sha1) does not match the "
			    "data)\n"))
		<< r.out;
}

TEST(fit_verdict, nothing_checked_is_no_success)
{
	signed_set s;
	sign_into(s, fixture_path("roundtrip.dtb"), "conf");
	const tree fit = read_file(s.fit);
	const std::string fit_path = s.dir.file("judged.itb");
	write_file(fit_path, fit);
	struct row {
		const char *what;
		std::string keys;
		std::string err;
	};
	const row rows[] = {
		{"no /signature node", fixture_path("keys-none.dtb"), "no public keys"},
		{"an empty /signature node", fixture_path("keys-empty.dtb"), "no public keys"},
		{"the FIT given as control tree", fit_path, "no public keys"},
	};
	for (const row &want : rows) {
		SCOPED_TRACE(want.what);
		const tool_result r = run_tool({"fit", "verify", "--keys", want.keys, fit_path});
		EXPECT_EQ(r.status, 2) << r.out;
		EXPECT_NE(r.err.find(want.keys + ": " + want.err), std::string::npos) << r.err;
	}

	// Configuration keys required, and no configuration to check.
	auto bare = fit;
	bare.resize(bare.size() + 64);
	ASSERT_EQ(fdt_open_into(bare.data(), bare.data(), int(bare.size())), 0);
	ASSERT_EQ(fdt_del_node(bare.data(), node_at(bare, "/configurations")), 0);
	tool_result r = verify(s, bare);
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_TRUE(says(r, "configuration '(none)': FAILED")) << r.out;

	// A configuration with a unit address refuses the tree: --config
	// never meets conf-9@1.
	auto renamed = fit;
	renamed.resize(renamed.size() + 64);
	ASSERT_EQ(fdt_open_into(renamed.data(), renamed.data(), int(renamed.size())), 0);
	ASSERT_EQ(fdt_set_name(renamed.data(), node_at(renamed, "/configurations/conf-1"),
			       "conf-9@1"),
		  0);
	r = verify(s, renamed, {"--config", "conf-9"});
	EXPECT_EQ(r.status, 2) << r.out;
	EXPECT_NE(r.err.find("node 'conf-9@1' under '/configurations' carries a unit address"),
		  std::string::npos)
		<< r.err;
}

// The JSON document tells each signature node's outcome as the verifier
// recorded it: a node whose key-name-hint spells a verified try in the
// printed lines is credited with nothing, the nodes that did verify are,
// and the printed hint is escaped. The node added to conf-2 changes what
// conf-2's signatures cover; conf-1 stays signed.
TEST(fit_verdict, json_outcomes_come_from_the_verifier_not_its_printed_lines)
{
	signed_set s;
	sign_into(s, fixture_path("roundtrip.dtb"), "conf");
	tree fit = read_file(s.fit);
	fit.resize(fit.size() + 1024);
	ASSERT_EQ(fdt_open_into(fit.data(), fit.data(), int(fit.size())), 0);
	const int fake =
		fdt_add_subnode(fit.data(), node_at(fit, "/configurations/conf-2"), "signature-0");
	ASSERT_GE(fake, 0);
	ASSERT_EQ(fdt_setprop_string(fit.data(), fake, "algo", "sha256,rsa2048"), 0);
	ASSERT_EQ(fdt_setprop_string(fit.data(), fake, "key-name-hint", "\n+ \n"), 0);
	const std::vector<uint8_t> zeros(256, 0);
	ASSERT_EQ(fdt_setprop(fit.data(), fake, "value", zeros.data(), int(zeros.size())), 0);

	const tool_result r = verify(s, fit, {"--json"});
	ASSERT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_NE(r.err.find("sha256,rsa2048:\\x0a+ \\x0a- \n"), std::string::npos) << r.err;
	const auto doc = nlohmann::json::parse(r.out);
	using outcome = std::tuple<std::string, bool, bool, std::string>;
	std::map<std::string, std::vector<outcome>> got;
	for (const auto &conf : doc["configurations"])
		for (const auto &sig : conf["signatures"])
			got[conf["name"]].emplace_back(sig["node"], sig["checked"], sig["verified"],
						       sig.value("key", ""));
	const std::map<std::string, std::vector<outcome>> want = {
		{"conf-1",
		 {{"signature-1", true, true, "key-rsa2048"},
		  {"signature-2", true, true, "key-rsa4096"}}},
		// Every key must verify: the walk ends at the first key left
		// unsatisfied, having tried each node with it.
		{"conf-2",
		 {{"signature-0", true, false, ""},
		  {"signature-1", true, false, ""},
		  {"signature-2", true, false, ""}}}};
	EXPECT_EQ(got, want) << r.out;
}

// Image keys alone vouch for each image's data, not for how it is loaded:
// the verdict says so, in its text and in its JSON.
TEST(fit_verdict, image_keys_alone_are_noted)
{
	const std::string note = "only image keys are required: an image signature covers the "
				 "image's data, not its load, entry, type, os or compression";
	signed_set s;
	sign_into(s, fixture_path("roundtrip.dtb"), "image");
	const tree fit = read_file(s.fit);
	tool_result r = verify(s, fit);
	EXPECT_NE(r.out.find("note: " + note + "\n"), std::string::npos) << r.out;
	r = verify(s, fit, {"--json"});
	EXPECT_EQ(nlohmann::json::parse(r.out)["notes"], nlohmann::json::array({note})) << r.out;

	signed_set c;
	sign_into(c, fixture_path("roundtrip.dtb"), "conf");
	r = verify(c, read_file(c.fit), {"--json"});
	EXPECT_EQ(nlohmann::json::parse(r.out)["notes"], nlohmann::json::array()) << r.out;
}

// A signature node's algo picks the hash: a sha1 signature verifies with a
// key published for sha256 (roundtrip's conf-2), which the verdict notes.
TEST(fit_verdict, a_hash_weaker_than_the_key_was_published_for_is_noted)
{
	signed_set s;
	sign_into(s, fixture_path("roundtrip.dtb"), "conf");
	const tree fit = read_file(s.fit);
	tool_result r = verify(s, fit);
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("configuration 'conf-2': signature verified\nnote: configuration "
			     "'conf-2': signature-1 verified with sha1,rsa2048, weaker than the "
			     "sha256,rsa2048 that key node 'key-rsa2048' was published for\n"),
		  std::string::npos)
		<< r.out;
	EXPECT_EQ(count_of(r.out, "note:"), 1u) << r.out;
	r = verify(s, fit, {"--json"});
	std::vector<std::string> weaker;
	const auto doc = nlohmann::json::parse(r.out);
	for (const auto &conf : doc["configurations"])
		for (const auto &sig : conf["signatures"])
			if (sig.contains("weaker_than_key"))
				weaker.push_back(conf["name"].get<std::string>() + "/" +
						 sig["node"].get<std::string>() + " " +
						 sig["weaker_than_key"].get<std::string>());
	EXPECT_EQ(weaker, std::vector<std::string>{"conf-2/signature-1 sha256,rsa2048"});
}

} // namespace
