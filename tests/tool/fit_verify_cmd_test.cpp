// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit verify, run as a process on real files.
#include "run_tool.h"

#include <libfdt.h>

#include <string>
#include <vector>

namespace {

using namespace bw::test;

// Runs the verify command as a separate process and judges it by exit status and by the text on
// its two output streams. Status 0 is a success, 1 a verdict with at least one failure, printed on
// standard output, and 2 a refusal to judge, explained on standard error. Cases that need a
// changed tree load a fixture into memory, edit it with libfdt or byte by byte, write it to a
// scratch directory and pass that path to the tool. The later cases cover unusable files, wrong
// arguments and the help texts.
TEST(fit_verify_command, each_required_image_key_wants_its_own_signature)
{
	// keys-one requires rsa2048: the images signed with it verify, those
	// signed with rsa4096 alone do not.
	tool_result r = run_tool({"fit", "verify", "--keys", fixture_path("keys-one.dtb"),
				  fixture_path("signed-matrix.dtb")});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	// The matrix splits evenly: 6 images verify and 6 fail. One failure is enough for status 1,
	// yet a mixed verdict is not an error, so standard error stays empty.
	EXPECT_EQ(count_of(r.out, "': signature verified\n"), 6u) << r.out;
	EXPECT_EQ(count_of(r.out, "Failed to verify required signature 'key-rsa2048'\n"), 6u);
	EXPECT_EQ(r.err, "");

	// keys-image requires both keys, and one signature satisfies only one.
	r = run_tool({"fit", "verify", "--keys", fixture_path("keys-image.dtb"),
		      fixture_path("signed-matrix.dtb")});
	EXPECT_EQ(r.status, 1);
	// 12 is the 6 + 6 of the first run: the images that passed there now lack the rsa4096
	// signature, and the others lack the rsa2048 one.
	EXPECT_EQ(count_of(r.out, "': FAILED (a required signature did not verify)\n"), 12u)
		<< r.out;

	// A required key satisfied only by another key of the control tree.
	auto keys = load_tree("keys-image.dtb", 64);
	// Each edit looks its node up again, because removing or adding a property shifts the offsets
	// of the nodes behind it. In the end only rsa4096 is required, while rsa2048 stays in the tree
	// as a known key.
	ASSERT_EQ(fdt_delprop(keys.data(), node_at(keys, "/signature/key-rsa4096"), "required"), 0);
	ASSERT_EQ(fdt_delprop(keys.data(), node_at(keys, "/signature/key-rsa2048"), "required"), 0);
	ASSERT_EQ(fdt_setprop_string(keys.data(), node_at(keys, "/signature/key-rsa4096"),
				     "required", "image"),
		  0);
	scratch_dir dir;
	write_file(dir.file("keys.dtb"), keys);
	r = run_tool({"fit", "verify", "--keys", dir.file("keys.dtb"),
		      fixture_path("signed-matrix.dtb")});
	EXPECT_EQ(r.status, 1);
	// This image carries a good rsa2048 signature and the key for it is still present, but that
	// match does not count towards the required rsa4096.
	EXPECT_NE(r.out.find("image 'sha256-rsa2048-pkcs-1.5': FAILED"), std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("image 'sha256-rsa4096-pkcs-1.5': signature verified"),
		  std::string::npos);
}

// A control tree that requires nothing, or requires for something that is
// neither "conf" nor "image" (a typo), would pass any FIT, tampered ones
// included: no verdict is given.
TEST(fit_verify_command, a_control_tree_that_requires_nothing_gives_no_verdict)
{
	auto fit = load_tree("signed-matrix.dtb");
	// One flipped bit makes the FIT one that must not pass, so a run that checked nothing could
	// not be mistaken for a right answer.
	prop_bytes(fit, "/images/sha512-rsa2048-pss", "data")[100] ^= 0x01;
	scratch_dir dir;
	write_file(dir.file("tampered.itb"), fit);
	struct row {
		const char *required; // null: the property removed
		std::string message;
	};
	// The value has to match exactly: other case, a trailing space or a trailing newline each make
	// it unknown. The last row also wants the newline printed as the two characters \n, not as a
	// line break.
	const row rows[] = {
		{nullptr, "the control tree requires no key: nothing would be checked"},
		{"config", "key node 'key-rsa2048' has required = \"config\", which is neither "
			   "\"conf\" nor \"image\""},
		{"CONF", "key node 'key-rsa2048' has required = \"CONF\""},
		{"conf ", "key node 'key-rsa2048' has required = \"conf \""},
		{"image\n", "key node 'key-rsa2048' has required = \"image\\n\""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.required ? r.required : "(none)");
		auto keys = load_tree("keys-one.dtb", 64);
		const int key = node_at(keys, "/signature/key-rsa2048");
		// Both libfdt calls return 0 on success, so one assertion serves the removal and the
		// replacement.
		ASSERT_EQ(r.required ? fdt_setprop_string(keys.data(), key, "required", r.required)
				     : fdt_delprop(keys.data(), key, "required"),
			  0);
		write_file(dir.file("keys.dtb"), keys);
		for (const char *json : {"", "--json"}) {
			std::vector<std::string> args = {"fit", "verify", "--keys",
							 dir.file("keys.dtb")};
			if (*json)
				args.push_back(json);
			args.push_back(dir.file("tampered.itb"));
			const tool_result t = run_tool(args);
			EXPECT_EQ(t.status, 2) << t.out;
			// With --json too, nothing may appear here: a reader of standard output must not find
			// a document that looks like a verdict.
			EXPECT_EQ(t.out, "");
			EXPECT_NE(t.err.find(dir.file("keys.dtb") + ": " + r.message),
				  std::string::npos)
				<< t.err;
		}
	}
}

TEST(fit_verify_command, refuses_a_changed_image_and_names_it)
{
	auto fit = load_tree("signed-matrix.dtb");
	// The byte is changed in place, so the tree keeps its layout and its signature nodes, and only
	// the signed data differs.
	prop_bytes(fit, "/images/sha512-rsa2048-pss", "data")[100] ^= 0x01;
	scratch_dir dir;
	write_file(dir.file("tampered.itb"), fit);
	const tool_result r = run_tool({"fit", "verify", "--keys", fixture_path("keys-one.dtb"),
					dir.file("tampered.itb")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("image 'sha512-rsa2048-pss': FAILED (a required signature did not "
			     "verify)\n"),
		  std::string::npos)
		<< r.out;
	// One less than the 6 that verify on the untouched fixture: damage to one image leaves the
	// verdicts on the others alone.
	EXPECT_EQ(count_of(r.out, "': signature verified\n"), 5u);
}

TEST(fit_verify_command, a_unit_address_under_images_refuses_the_tree)
{
	// A loader's look-up of "signature" may find "signature@3": no verdict
	// is given on such a tree.
	const tool_result r = run_tool({"fit", "verify", "--keys", fixture_path("keys-one.dtb"),
					fixture_path("edge-fit.dtb")});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("edge-fit.dtb: refused device tree (node 'signature@3' under "
			     "'/images/second-verifies' carries a unit address"),
		  std::string::npos)
		<< r.err;
}

// The signed image's data moved behind the tree, as FITs with external data
// carry it.
std::vector<uint8_t> with_external_data(uint32_t claimed_size)
{
	auto fit = load_tree("signed-matrix.dtb", 256);
	const int node = node_at(fit, "/images/sha256-rsa2048-pkcs-1.5");
	int len = 0;
	const auto *p = static_cast<const uint8_t *>(fdt_getprop(fit.data(), node, "data", &len));
	// The bytes are copied out first, because p points into the tree and deleting the property
	// moves what lies behind it.
	const std::vector<uint8_t> data(p, p + len);
	// EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
	// returns a vector.
	EXPECT_EQ(fdt_delprop(fit.data(), node, "data"), 0);
	EXPECT_EQ(fdt_setprop_u32(fit.data(), node, "data-offset", 0), 0);
	EXPECT_EQ(fdt_setprop_u32(fit.data(), node, "data-size", claimed_size), 0);
	// Packing lowers the total size to what the tree now uses. The data offset of 0 counts from
	// that end, rounded up to 4 bytes.
	EXPECT_EQ(fdt_pack(fit.data()), 0);
	// The data must start on the next multiple of 4: a tree of 1001 bytes is padded to 1004, one
	// of 1004 stays as it is.
	fit.resize((fdt_totalsize(fit.data()) + 3) & ~3u);
	fit.insert(fit.end(), data.begin(), data.end());
	return fit;
}

TEST(fit_verify_command, verifies_external_data_within_the_file_only)
{
	scratch_dir dir;
	const uint32_t size = uint32_t(read_file(fixture_path("data.bin")).size());
	write_file(dir.file("external.itb"), with_external_data(size));
	// The data is the last thing in the file, so a claim of size + 1 reaches exactly one byte past
	// its end.
	write_file(dir.file("overlong.itb"), with_external_data(size + 1));

	tool_result r = run_tool({"fit", "verify", "--keys", fixture_path("keys-one.dtb"),
				  dir.file("external.itb")});
	// The status is not checked here, because the images signed with rsa4096 alone still fail
	// under this control tree.
	EXPECT_NE(r.out.find("image 'sha256-rsa2048-pkcs-1.5': signature verified\n"),
		  std::string::npos)
		<< r.out;
	r = run_tool({"fit", "verify", "--keys", fixture_path("keys-one.dtb"),
		      dir.file("overlong.itb")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("image 'sha256-rsa2048-pkcs-1.5': FAILED (external data lies "
			     "outside the file)\n"),
		  std::string::npos)
		<< r.out;
}

TEST(fit_verify_command, bad_input_is_refused_with_the_file_named)
{
	scratch_dir dir;
	const auto good = read_file(fixture_path("signed-matrix.dtb"));
	write_file(dir.file("empty"), {});
	write_file(dir.file("text"), std::vector<uint8_t>(100, 'x'));
	// The header is intact and still states the full size, which is how the tool can tell a cut
	// file from one that is no tree at all.
	write_file(dir.file("half.dtb"),
		   std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2));
	auto damaged = good;
	// The first node's begin tag turned into garbage.
	damaged[fdt_off_dt_struct(good.data()) + 3] = 0x7f;
	write_file(dir.file("damaged.dtb"), damaged);

	const std::string keys = fixture_path("keys-one.dtb");
	struct row {
		std::vector<std::string> args;
		std::string err; // a part of what standard error must say
	};
	// Bad files and bad command lines share status 2. A control tree given as the FIT is a
	// well-formed device tree, so it gets as far as the missing /images node.
	const row rows[] = {
		{{"fit", "verify", "--keys", keys, dir.file("missing")},
		 dir.file("missing") + ": No such file"},
		{{"fit", "verify", "--keys", keys, dir.file("empty")},
		 dir.file("empty") + ": file is empty"},
		{{"fit", "verify", "--keys", keys, dir.file("text")},
		 dir.file("text") + ": not a device tree"},
		{{"fit", "verify", "--keys", keys, dir.file("half.dtb")},
		 dir.file("half.dtb") + ": device tree is truncated"},
		{{"fit", "verify", "--keys", keys, dir.file("damaged.dtb")},
		 dir.file("damaged.dtb") + ": refused device tree"},
		{{"fit", "verify", "--keys", keys, dir.path()},
		 dir.path() + ": not a regular file"},
		{{"fit", "verify", "--keys", dir.file("text"), fixture_path("signed-matrix.dtb")},
		 dir.file("text") + ": not a device tree"},
		{{"fit", "verify", "--keys", keys, keys}, keys + ": not a FIT (no /images node)"},
		{{"fit", "verify", fixture_path("signed-matrix.dtb")},
		 "usage: bootwright fit verify"},
		{{"fit", "verify", "--keys", keys}, "usage: bootwright fit verify"},
		{{"fit", "verify", "--keys", keys, "a", "b"}, "usage: bootwright fit verify"},
		{{"fit", "verify", "--keys"}, "option '--keys' needs a value"},
		{{"fit", "verify", "--key", keys, "x"}, "unknown option '--key'"},
		{{"fit", "frobnicate"}, "unknown command 'fit frobnicate'"},
	};
	for (const row &want : rows) {
		SCOPED_TRACE(want.err);
		const tool_result r = run_tool(want.args);
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find(want.err), std::string::npos) << r.err;
	}
}

TEST(fit_verify_command, help_and_version)
{
	tool_result r = run_tool({"fit", "verify", "--help"});
	EXPECT_EQ(r.status, 0);
	// rfind with position 0 can match only at the start, so a result of 0 means that the output
	// begins with this text.
	EXPECT_EQ(r.out.rfind("usage: bootwright fit verify", 0), 0u);
	r = run_tool({"--version"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.rfind("bootwright ", 0), 0u);
	r = run_tool({"--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("fit verify"), std::string::npos);

	// help as git takes it, before or after the group.
	const struct {
		std::vector<std::string> args;
		const char *starts;
	} asked[] = {
		{{"help", "fit"}, "usage: bootwright fit <command>"},
		{{"fit", "help"}, "usage: bootwright fit <command>"},
		{{"help", "fit", "verify"}, "usage: bootwright fit verify"},
		{{"fit", "help", "verify"}, "usage: bootwright fit verify"},
		{{"help", "key", "new"}, "usage: bootwright key new"},
	};
	for (const auto &a : asked) {
		r = run_tool(a.args);
		EXPECT_EQ(r.status, 0) << a.starts;
		EXPECT_EQ(r.out.rfind(a.starts, 0), 0u) << r.out;
	}
	// An unknown topic is an error like an unknown command, not a reason to print the general help
	// with status 0.
	r = run_tool({"help", "nonsense"});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("unknown command 'nonsense'"), std::string::npos) << r.err;
}

} // namespace
