// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit list: the listing, its JSON form, and the byte ranges that a
// configuration signature covers, proven by the OpenSSL command line.
#include "fit_layouts.h"
#include "run_tool.h"

#include <libfdt.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace bw::test;
using nlohmann::json;

// Writes the fixture tree with its image data placed as `how` asks, signs it through the command
// line and returns the path of the signed file. It uses EXPECT because gtest's ASSERT macros need
// a void function, so the path comes back even when signing failed and the caller's own checks
// must stop the test.
std::string sign_roundtrip(const scratch_dir &dir, layout how)
{
	const std::string in = dir.file("in.itb"), out = dir.file("signed.itb");
	write_file(in, externalize(load_tree("roundtrip.dtb"), how));
	const tool_result r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys",
					dir.file("ctl.dtb"), "--require", "conf", "-o", out, in});
	EXPECT_EQ(r.status, 0) << r.err;
	return out;
}

TEST(fit_list_command, the_listed_regions_are_what_the_signature_verifies_over)
{
	for (layout how : {layout::inline_data, layout::offset}) {
		SCOPED_TRACE(layout_name(how));
		scratch_dir dir;
		const std::string fit = sign_roundtrip(dir, how);
		const tool_result r = run_tool({"fit", "list", "--json", fit});
		ASSERT_EQ(r.status, 0) << r.err;
		const json doc = json::parse(r.out);
		const tree file = read_file(fit);
		ASSERT_EQ(doc["configurations"].size(), 2u);
		const json &sig = doc["configurations"][0]["signatures"][0];
		ASSERT_EQ(sig["algo"], "sha256,rsa2048");
		// The signature is over one SHA-256 of the regions joined end to end, so they are appended
		// in listed order; sorting or merging them differently would change the digest.
		tree covered;
		for (const json &region : sig["regions"]) {
			const size_t at = region[0], size = region[1];
			// Keeps the iterators below inside the file, since the offsets come from the tool's
			// output.
			ASSERT_LE(at + size, file.size());
			covered.insert(covered.end(), file.begin() + long(at),
				       file.begin() + long(at + size));
		}
		write_file(dir.file("covered.bin"), covered);
		const tree fit_tree = read_file(fit);
		int len = 0;
		// `value` points into `fit_tree`, which must stay alive until the bytes are copied out. If
		// the property is missing, libfdt returns null and a negative `len`, so the length check
		// stops the test before the copy. An RSA-2048 signature is 2048 / 8 = 256 bytes.
		const auto *value = static_cast<const uint8_t *>(fdt_getprop(
			fit_tree.data(), node_at(fit_tree, "/configurations/conf-1/signature-1"),
			"value", &len));
		ASSERT_EQ(len, 256);
		write_file(dir.file("sig.bin"), tree(value, value + len));
		// OpenSSL hashes covered.bin itself, so the result does not lean on the tool's own
		// hashing. With `&&`, a failure to extract the public key also gives a nonzero status.
		const std::string cmd =
			std::string(BW_OPENSSL) + " pkey -in " + fixture_path("rsa2048.pem") +
			" -pubout -out " + dir.file("pub.pem") + " && " + BW_OPENSSL +
			" dgst -sha256 -verify " + dir.file("pub.pem") + " -signature " +
			dir.file("sig.bin") + " " + dir.file("covered.bin") + " >/dev/null";
		EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;

		// Every image's data is where the listing says, and its hash matches.
		for (const json &image : doc["images"]) {
			EXPECT_EQ(image["data_kind"],
				  how == layout::inline_data ? "inline" : "data-offset");
			const size_t at = image["data_offset"], size = image["data_size"];
			const tree data(file.begin() + long(at), file.begin() + long(at + size));
			const std::string name = image["name"];
			const char *source = name == "kernel"  ? "data.bin"
					     : name == "fdt-1" ? "fdt.bin"
							       : "ramdisk.bin";
			EXPECT_TRUE(data == read_file(fixture_path(source))) << name;
			EXPECT_EQ(image["hashes"][0]["matches"], true);
		}
		// The header and the signature values are covered by nothing.
		ASSERT_FALSE(doc["uncovered"].empty());
		// The first uncovered range must start at offset 0, where the device tree header lies.
		EXPECT_EQ(doc["uncovered"][0][0], 0);
	}
}

TEST(fit_list_command, text_agrees_with_json_and_shows_a_changed_image)
{
	scratch_dir dir;
	const std::string fit = sign_roundtrip(dir, layout::position);
	tree changed = read_file(fit);
	// Flips one bit after signing, so the stored hash goes stale while every size and offset stays
	// valid.
	data_of(changed, "ramdisk")[3] ^= 1;
	write_file(fit, changed);
	const tool_result text = run_tool({"fit", "list", "--regions", fit});
	// A hash mismatch is reported in the listing and does not make the command fail.
	ASSERT_EQ(text.status, 0) << text.err;
	const json doc = json::parse(run_tool({"fit", "list", "--json", fit}).out);
	EXPECT_EQ(doc["description"], "bootwright round trip");
	EXPECT_EQ(doc["images"][2]["name"], "ramdisk");
	EXPECT_EQ(doc["images"][2]["hashes"][0]["matches"], false);
	EXPECT_NE(text.out.find("(does NOT match)"), std::string::npos) << text.out;
	EXPECT_EQ(doc["configurations"][0]["default"], true);
	EXPECT_NE(text.out.find("configuration 'conf-1' (default)\n"), std::string::npos);
	for (const json &image : doc["images"]) {
		// The spacing is part of the expected text, so a change to the column layout must be made
		// here too.
		const std::string line = "  data         " +
					 std::to_string(image["data_size"].get<size_t>()) +
					 " bytes at 0x";
		EXPECT_NE(text.out.find(line), std::string::npos) << line;
	}
	EXPECT_NE(text.out.find("not covered by any signature or hash: 0x0+"), std::string::npos);

	// Names and descriptions are bytes from the file, not always UTF-8: the
	// JSON stays one valid document.
	tree odd = load_tree("roundtrip.dtb");
	// Opening the tree in place raises its total size to the enlarged buffer, leaving libfdt room
	// for edits.
	odd.resize(odd.size() + 64);
	ASSERT_EQ(fdt_open_into(odd.data(), odd.data(), int(odd.size())), 0);
	// 0xe9 opens a multi-byte sequence that the space breaks off, and 0xff never occurs in UTF-8,
	// so each becomes one U+FFFD.
	ASSERT_EQ(fdt_setprop_string(odd.data(), 0, "description", "caf\xe9 \xff"), 0);
	write_file(fit, odd);
	const tool_result listed = run_tool({"fit", "list", "--json", fit});
	ASSERT_EQ(listed.status, 0) << listed.err;
	EXPECT_EQ(json::parse(listed.out)["description"], "caf\ufffd \ufffd");

	const tool_result bad = run_tool({"fit", "list", fixture_path("keys-one.dtb")});
	EXPECT_EQ(bad.status, 2);
	EXPECT_NE(bad.err.find("not a FIT"), std::string::npos);
}

} // namespace
