// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit check: one small tree per problem, compiled by dtc, and the
// lines the lint gives for it, in text and in JSON.
#include "run_tool.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bw::test;
using nlohmann::json;

// "abc", with its sha256 and crc32 (what sha256sum and zlib say).
constexpr char abc[] = "data = [61 62 63];";
// The square brackets are dts byte string syntax, so this becomes 32 raw bytes, not text. The
// blank between the two literals matters only for reading, since hex pairs inside brackets may be
// spaced freely.
constexpr char abc_sha256[] =
	"[ba 78 16 bf 8f 01 cf ea 41 41 40 de 5d ae 22 23 b0 03 61 a3 96 17 7a 9c b4 10 ff 61 "
	"f2 00 15 ad]";
// Angle brackets make one 32-bit cell, which dtc stores big-endian as the bytes 35 24 41 c2. The
// mismatch case below uses the same number with its last digit raised by one.
constexpr char abc_crc32[] = "<0x352441c2>";

// The value is pasted in as it stands, so it must already be dts syntax, brackets included. The
// default is the digest of "abc"; putting this node beside any other data is how the cases below
// make a hash mismatch.
std::string sha256_node(const char *value = abc_sha256)
{
	return std::string("hash-1 { algo = \"sha256\"; value = ") + value + "; };";
}

// A FIT whose images and configurations are the given source text.
std::string fit_source(const std::string &images, const std::string &configs)
{
	// Both arguments are pasted in verbatim. dtc wants the properties of a node before its
	// subnodes, so a `configs` text that sets "default" has to do so ahead of its first
	// configuration.
	return "/dts-v1/;\n/ {\n\tdescription = \"lint\";\n\timages {\n" + images +
	       "\n\t};\n\tconfigurations {\n" + configs + "\n\t};\n};\n";
}

// The kernel carries a sha256 and fdt-1 only a crc32. Two signature cases depend on that
// difference: they expect fdt-1 to be reported as having no hash that a signature can rely on.
// Giving fdt-1 a stronger hash here would break them.
const std::string good_images = std::string("kernel { ") + abc + sha256_node() + " };\n" +
				"fdt-1 { " + abc +
				" hash-1 { algo = \"crc32\"; value = " + abc_crc32 + "; }; };";
const std::string good_configs = "default = \"conf-1\"; conf-1 { kernel = \"kernel\"; fdt = "
				 "\"fdt-1\"; };";

// Compiles `source` with dtc into `dir`, followed by `extra` bytes after the
// tree (where external data lies).
std::string compile(const scratch_dir &dir, const std::string &source, size_t extra)
{
	// The two names are fixed, so a second call with the same directory would overwrite the first
	// FIT. Each caller below passes a scratch directory of its own.
	const std::string dts = dir.file("fit.dts"), dtb = dir.file("fit.itb");
	write_file(dts, std::vector<uint8_t>(source.begin(), source.end()));
	const std::string cmd = std::string(BW_DTC) + " -q -I dts -O dtb -o " + dtb + " " + dts;
	// An ASSERT would not compile in a function that returns a value. A source that dtc refuses is
	// therefore recorded as a failure with its text, and the function goes on.
	EXPECT_EQ(std::system(cmd.c_str()), 0) << source;
	auto bytes = read_file(dtb);
	// The filler is 0x5a, never the bytes of "abc". That is why the case with three bytes of
	// external data under the sha256 of "abc" gives a mismatch.
	bytes.resize(bytes.size() + extra, 0x5a);
	write_file(dtb, bytes);
	return dtb;
}

// std::getline drops the newline and yields no empty last entry for text that ends in one. Empty
// text gives an empty vector, which the caller has to check before using back().
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// One source tree and what the check must say about it. The expected problems are compared in
// order and in full, so a new message, a reworded one or a changed order of reporting shows up
// here.
struct lint_case {
	const char *what;
	std::string source;
	size_t extra; // bytes after the tree, the first up to 3 of them padding
	// Exit status of the check, and also the expected "ok" in JSON, which must be true just when
	// this is 0. Warnings alone leave it at 0.
	int status;
	// Whole lines as printed, without the verdict line that follows them.
	std::vector<std::string> problems;
};

TEST(fit_check_command, one_problem_per_fixture)
{
	// Eight bytes right after the padded tree. With an `extra` of 4 at most four of them exist,
	// which makes the "outside the file" case.
	const std::string external = "data-offset = <0>; data-size = <8>;";
	// The overlap case shows how the numbers are picked. The kernel takes bytes 0 to 7, fdt-1
	// takes 4 to 11 and ramdisk 12 to 15, so only fdt-1 collides and the ramdisk, which merely
	// touches it, must not be reported. The data needs 16 bytes and `extra` is 20, which leaves at
	// least 17 after three bytes of padding; otherwise an "outside the file" error would join the
	// expected one.
	const lint_case cases[] = {
		{"sound FIT", fit_source(good_images, good_configs), 0, 0, {}},
		{"configuration names a missing image",
		 fit_source(good_images, "conf-1 { kernel = \"kernel\"; fdt = \"fdt-1\", "
					 "\"fdt-9\"; };"),
		 0,
		 1,
		 {"error: /configurations/conf-1: fdt names missing image 'fdt-9'"}},
		{"default names a missing configuration",
		 fit_source(good_images, "default = \"conf-2\"; conf-1 { kernel = \"kernel\"; "
					 "fdt = \"fdt-1\"; };"),
		 0,
		 1,
		 {"error: /configurations: default names missing configuration 'conf-2'"}},
		{"image without data",
		 fit_source(std::string("kernel { ") + sha256_node() + " };",
			    "conf-1 { kernel = \"kernel\"; };"),
		 0,
		 1,
		 {"error: /images/kernel: no data"}},
		{"external data outside the file",
		 fit_source("kernel { " + external + " };", "conf-1 { kernel = \"kernel\"; };"),
		 4,
		 1,
		 {"error: /images/kernel: external data lies outside the file"}},
		{"external data of two images overlaps",
		 fit_source("kernel { " + external + " };\n" +
				    "fdt-1 { data-offset = <4>; data-size = <8>; };\n" +
				    "ramdisk { data-offset = <12>; data-size = <4>; };",
			    "conf-1 { kernel = \"kernel\"; fdt = \"fdt-1\"; ramdisk = "
			    "\"ramdisk\"; };"),
		 20,
		 1,
		 {"error: /images/fdt-1: external data overlaps the data of image 'kernel'"}},
		{"external data overlaps the tree",
		 fit_source("kernel { data-position = <8>; data-size = <8>; };",
			    "conf-1 { kernel = \"kernel\"; };"),
		 0,
		 1,
		 {"error: /images/kernel: external data overlaps the tree"}},
		{"unknown hash algorithm",
		 fit_source(std::string("kernel { ") + abc +
				    " hash-1 { algo = \"sha3-256\"; value = [00]; }; };",
			    "conf-1 { kernel = \"kernel\"; };"),
		 0,
		 1,
		 {"error: /images/kernel/hash-1: unknown hash algorithm 'sha3-256'"}},
		{"unknown signature algorithm, over an image bound by crc32 alone",
		 fit_source(good_images,
			    "conf-1 { kernel = \"kernel\"; fdt = \"fdt-1\"; signature-1 { algo = "
			    "\"sha256,rsa1024\"; value = [00]; padding = \"oaep\"; }; };"),
		 0,
		 1,
		 {"error: /configurations/conf-1: boots image 'fdt-1', which has no sha1, sha256, "
		  "sha384 or sha512 hash node: the signature covers none of its data, so "
		  "verification refuses it",
		  "error: /configurations/conf-1/signature-1: unknown signature algorithm "
		  "'sha256,rsa1024'",
		  "error: /configurations/conf-1/signature-1: unknown padding 'oaep'"}},
		{"hash that does not match its data",
		 fit_source(std::string("kernel { data = [61 62 64]; ") + sha256_node() +
				    " };\nfdt-1 { data = [61 62 63]; hash-1 { algo = \"crc32\"; "
				    "value = <0x352441c3>; }; };",
			    good_configs),
		 0,
		 1,
		 {"error: /images/kernel/hash-1: value does not match the image's data (sha256)",
		  "error: /images/fdt-1/hash-1: value does not match the image's data (crc32)"}},
		{"external data that does not match its hash",
		 fit_source(std::string("kernel { data-offset = <0>; data-size = <3>; ") +
				    sha256_node() + " };",
			    "conf-1 { kernel = \"kernel\"; };"),
		 8,
		 1,
		 {"error: /images/kernel/hash-1: value does not match the image's data (sha256)"}},
		{"unit addresses",
		 fit_source(std::string("kernel@1 { ") + abc + " };",
			    "conf@1 { kernel = \"kernel@1\"; };"),
		 0,
		 1,
		 {"error: /: refused tree: node 'kernel@1' under '/images' carries a unit address, "
		  "which /images, /configurations and the nodes under them may not"}},
		{"signature and hash not filled in yet",
		 fit_source(std::string("kernel { ") + abc + " hash-1 { algo = \"sha1\"; }; };",
			    "conf-1 { kernel = \"kernel\"; signature-1 { algo = "
			    "\"sha256,rsa2048\"; key-name-hint = \"dev\"; }; };"),
		 0,
		 0,
		 {"warning: /images/kernel/hash-1: no value (not filled in yet)",
		  "warning: /configurations/conf-1/signature-1: not signed (no value)"}},
		{"images signed and no configuration",
		 fit_source(std::string("kernel { ") + abc + sha256_node() +
				    " signature-1 { algo = \"sha256,rsa2048\"; }; };",
			    "conf-1 { kernel = \"kernel\"; };"),
		 0,
		 0,
		 {"warning: /: images are signed and no configuration is: an image signature "
		  "covers the image's data, not its load, entry, type, os or compression",
		  "warning: /images/kernel/signature-1: not signed (no value)"}},
		{"image named by no configuration",
		 fit_source(good_images + "\nspare { " + abc + " };", good_configs),
		 0,
		 0,
		 {"warning: /images/spare: named by no configuration"}},
		{"signature that leaves out a hash node",
		 fit_source(good_images,
			    "conf-1 { kernel = \"kernel\"; fdt = \"fdt-1\"; signature-1 { algo = "
			    "\"sha256,rsa2048\"; value = [00]; hashed-nodes = \"/\", "
			    "\"/configurations/conf-1\", \"/images/kernel\", "
			    "\"/images/kernel/hash-1\", \"/images/fdt-1\"; }; };"),
		 0,
		 1,
		 {"error: /configurations/conf-1: boots image 'fdt-1', which has no sha1, sha256, "
		  "sha384 or sha512 hash node: the signature covers none of its data, so "
		  "verification refuses it",
		  "warning: /configurations/conf-1/signature-1: no hashed-strings: the names of "
		  "the signed properties are not covered",
		  "error: /configurations/conf-1/signature-1: hashed-nodes does not cover "
		  "/images/fdt-1/hash-1"}},
	};
	for (const lint_case &c : cases) {
		SCOPED_TRACE(c.what);
		// A new directory for each case, so that no FIT from an earlier one can be checked by
		// mistake.
		scratch_dir dir;
		const std::string fit = compile(dir, c.source, c.extra);
		const tool_result r = run_tool({"fit", "check", fit});
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		std::vector<std::string> lines = lines_of(r.out);
		// Calling back() or pop_back() on an empty vector is undefined, so a tool that printed
		// nothing has to stop the test here.
		ASSERT_FALSE(lines.empty());
		const std::string verdict = lines.back();
		// With the verdict taken off, what is left must be exactly the problem lines.
		lines.pop_back();
		EXPECT_EQ(lines, c.problems) << r.out;
		// rfind with position 0 can match only at the start, so a result of 0 means "begins with".
		// The count in parentheses that follows the verdict is not compared here.
		EXPECT_EQ(verdict.rfind(fit + (c.status ? ": not a usable FIT" : ": FIT is usable"),
					0),
			  0u)
			<< verdict;

		// The same problems in JSON, nothing else on standard output.
		const tool_result j = run_tool({"fit", "check", "--json", fit});
		EXPECT_EQ(j.status, c.status);
		// parse throws on anything but blanks after the document, so a stray verdict line on
		// standard output would fail the test.
		const json doc = json::parse(j.out);
		EXPECT_EQ(doc["ok"], c.status == 0);
		std::vector<std::string> from_json;
		// Each JSON problem is joined back into the form of a text line, so that one expected list
		// serves both outputs and they cannot drift apart.
		for (const json &p : doc["problems"])
			from_json.push_back(p["severity"].get<std::string>() + ": " +
					    p["node"].get<std::string>() + ": " +
					    p["message"].get<std::string>());
		EXPECT_EQ(from_json, c.problems);
	}
}

TEST(fit_check_command, files_that_are_no_fit)
{
	scratch_dir dir;
	// The first two bytes of the device tree magic and nothing more, a file too short to hold even
	// a header.
	write_file(dir.file("short"), {0xd0, 0x0d});
	auto truncated = read_file(fixture_path("roundtrip.dtb"));
	// The header survives the cut and still states the full size, so the complaint is about the
	// size and not about the magic.
	truncated.resize(truncated.size() / 2);
	write_file(dir.file("truncated"), truncated);
	const struct {
		std::string path;
		int status;
		std::string out;
	} rows[] = {
		{dir.file("short"), 1, "error: /: not a device tree\n"},
		{dir.file("truncated"), 1, "error: /: the tree is larger than the file\n"},
		{fixture_path("keys-one.dtb"), 1, "error: /: no /images node: not a FIT\n"},
		{dir.file("missing"), 2, ""},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.path);
		const tool_result r = run_tool({"fit", "check", row.path});
		EXPECT_EQ(r.status, row.status);
		// Status 2 is for a file that could not be opened. Nothing was checked, so there is no
		// verdict on standard output and the reason goes to standard error.
		if (row.status == 2) {
			EXPECT_EQ(r.out, "");
			EXPECT_NE(r.err.find(row.path + ": No such file"), std::string::npos);
			continue;
		}
		// The comparison is of the whole output, so exactly one error and then the verdict may
		// appear.
		EXPECT_EQ(r.out, row.out + row.path + ": not a usable FIT (1 error)\n");
	}
}

TEST(fit_check_command, json_holds_names_that_are_not_utf8)
{
	scratch_dir dir;
	// The doubled backslash leaves the escape for dtc to resolve, which stores a single byte 0xff.
	// No UTF-8 text contains that byte, and parse below would reject it if it were copied into the
	// JSON unchanged.
	const std::string fit = compile(
		dir, fit_source(good_images, good_configs + " conf-2 { fdt = \"\\xff\"; };"), 0);
	const tool_result r = run_tool({"fit", "check", "--json", fit});
	EXPECT_EQ(r.status, 1);
	const json doc = json::parse(r.out);
	ASSERT_EQ(doc["problems"].size(), 1u) << r.out;
	// The three bytes ef bf bd are U+FFFD, the replacement character, in UTF-8. One bad byte
	// becomes one such character.
	EXPECT_EQ(doc["problems"][0]["message"], "fdt names missing image '\xef\xbf\xbd'");
}

TEST(fit_check_command, signing_settles_every_warning_but_weaker_hashes)
{
	// Before signing every hash and signature node waits for its value;
	// after it only the signatures whose hash is weaker than one their key
	// makes elsewhere in the FIT (roundtrip mixes sha1 with sha256 for
	// rsa2048, sha256 and sha384 with sha512 for rsa4096) are left to say.
	const std::string weaker = "that key '";
	const std::string unsigned_fit = fixture_path("roundtrip.dtb");
	tool_result r = run_tool({"fit", "check", unsigned_fit});
	EXPECT_EQ(r.status, 0) << r.out;
	// The sum is 15, the same count that the verdict line checked below must give.
	EXPECT_EQ(count_of(r.out, "warning: "), 3u + 8u + 4u) << r.out;
	EXPECT_EQ(count_of(r.out, "error: "), 0u) << r.out;
	EXPECT_NE(r.out.find("warning: /images/ramdisk/hash-1: no value (not filled in yet)\n"),
		  std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find(unsigned_fit + ": FIT is usable (15 warnings)\n"), std::string::npos);

	scratch_dir dir;
	const std::string fit = dir.file("signed.itb");
	// Signing writes to a new file, since the fixture is shared with other tests. The keys are
	// read from the fixture directory.
	r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "-o", fit, unsigned_fit});
	ASSERT_EQ(r.status, 0) << r.err;
	r = run_tool({"fit", "check", fit});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(
		r.out.find("warning: /configurations/conf-2/signature-1: signed with "
			   "sha1,rsa2048, weaker than the sha256,rsa2048 that key 'rsa2048' signs "
			   "with elsewhere: a key published for the stronger hash verifies this "
			   "signature too\n"),
		std::string::npos)
		<< r.out;
	EXPECT_EQ(count_of(r.out, "warning: "), 4u) << r.out;
	// This phrase appears in the weaker hash message. Finding it as often as there are warnings
	// shows that no other kind, such as a value still missing, is left after signing.
	EXPECT_EQ(count_of(r.out, weaker), 4u) << r.out;
	EXPECT_NE(r.out.find(fit + ": FIT is usable (4 warnings)\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.err, "");
}

} // namespace
