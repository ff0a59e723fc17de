// SPDX-License-Identifier: BSD-2-Clause
// bootwright sfp create | list | check and bootwright types, run as a
// process on real files; images are read back with the tests' own reading
// of the format.
#include "run_tool.h"
#include "sfp_reference.h"

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace bw::test;
using namespace bw::test::sfp;

// Gives the names in a directory as a sorted set, so two snapshots compare equal whatever order
// readdir returns. The tests use it to notice stray files, such as temporary ones left after a
// refusal.
std::set<std::string> entries(const scratch_dir &dir)
{
	std::set<std::string> names;
	if (DIR *d = opendir(dir.path().c_str())) {
		while (const dirent *e = readdir(d))
			if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
				names.insert(e->d_name);
		closedir(d);
	}
	return names;
}

// The checksum is a plain sum of header bytes: 0x41 + 0x53 + 0x30 + 0x31 = 0xf5 for the validation
// word, then 1 for the version, 0x14 for the header length, 1 for the length 0x100 and 0x14 for
// the entry, which makes 0x11f. The program length is in bytes here.
const char v1_listing[] = "Image Type\t: Arria 10 SoC Image\n"
			  "Validation word\t: 0x31305341\n"
			  "Version\t\t: 0x00000001\n"
			  "Flags\t\t: 0x00000000\n"
			  "Header length\t: 0x00000014\n"
			  "Program length\t: 0x00000100\n"
			  "Program entry\t: 0x00000014\n"
			  "Header checksum\t: 0x0000011f\n";
// Version 0 counts the program length in 32-bit words, so 0x40 stands for the same 256 bytes as
// 0x100 in version 1. The checksum is 0xf5 + 0x40 = 0x135.
const char v0_listing[] = "Image Type\t: Cyclone V / Arria V SoC Image\n"
			  "Validation word\t: 0x31305341\n"
			  "Version\t\t: 0x00000000\n"
			  "Flags\t\t: 0x00000000\n"
			  "Program length\t: 0x00000040\n"
			  "Header checksum\t: 0x00000135\n";

TEST(sfp_create_command, makes_the_image_of_either_version)
{
	scratch_dir dir;
	const auto program = sample_program(250);
	write_file(dir.file("spl.bin"), program);
	// Version 0 is the default, and 20 is 0x14, the entry a version 1 image gets without --entry,
	// so those rows expect the same image. The row with entry 0x40 has another entry and checksum
	// than v1_listing, hence its null listing.
	struct {
		std::vector<std::string> options;
		std::vector<uint8_t> want;
		const char *listing;
	} const rows[] = {
		{{}, expected_image(program, 0), v0_listing},
		{{"--header-version", "0"}, expected_image(program, 0), v0_listing},
		{{"--header-version", "1"}, expected_image(program, 1), v1_listing},
		{{"--header-version=1", "--entry", "0x40"},
		 expected_image(program, 1, 0x40),
		 nullptr},
		{{"--header-version", "1", "--entry", "20"},
		 expected_image(program, 1),
		 v1_listing},
	};
	// The rows write to the same image.bin one after the other, so from the second row on this
	// also covers replacing an existing output.
	for (const auto &row : rows) {
		std::vector<std::string> args = {"sfp", "create"};
		args.insert(args.end(), row.options.begin(), row.options.end());
		args.push_back(dir.file("spl.bin"));
		args.push_back(dir.file("image.bin"));
		const tool_result r = run_tool(args);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(read_file(dir.file("image.bin")), row.want) << args[2];
		if (row.listing) {
			EXPECT_NE(r.out.find(row.listing), std::string::npos) << r.out;
		}
	}
	// Nothing but the input and the output may remain after the five runs.
	EXPECT_EQ(entries(dir), (std::set<std::string>{"spl.bin", "image.bin"}));
	struct stat st;
	ASSERT_EQ(stat(dir.file("image.bin").c_str(), &st), 0);
	// A file made through mkstemp has mode 0600, and a tool that only renamed it into place would
	// fail here. The check counts on a umask that leaves group read on.
	EXPECT_NE(st.st_mode & S_IRGRP, 0u) << "made with the umask's permissions";
}

TEST(sfp_create_command, largest_programs_and_short_ones_that_still_fit)
{
	scratch_dir dir;
	// Four CRC bytes follow the program, rounded up to a multiple of 4: 65532 + 4 = 65536 and
	// 262140 + 4 = 262144 are exactly the limits. 61 and 77 are the smallest sizes taken, as the
	// next test has 60 and 76 refused.
	struct {
		const char *version;
		size_t size;
	} const rows[] = {{"0", 65532}, {"1", 262140}, {"0", 61}, {"1", 77}, {"0", 108}};
	for (const auto &row : rows) {
		const auto program = sample_program(row.size);
		write_file(dir.file("spl.bin"), program);
		const tool_result r = run_tool({"sfp", "create", "--header-version", row.version,
						dir.file("spl.bin"), dir.file("image.bin")});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(read_file(dir.file("image.bin")),
			  expected_image(program, row.version[0] - '0'))
			<< row.size;
	}
}

// Every refusal exits 2, leaves no file behind and an existing OUTPUT as
// it was.
TEST(sfp_create_command, refusals_leave_no_output)
{
	scratch_dir dir;
	write_file(dir.file("good.bin"), sample_program(250));
	// With its CRC a program of 60 bytes makes 64, which ends just where the header would begin at
	// 0x40. One of 76 bytes makes 80, short of the end of the version 1 header at 0x54.
	write_file(dir.file("short0.bin"), sample_program(60));
	write_file(dir.file("short1.bin"), sample_program(76));
	// One byte over the limit is enough: 65533 rounds up to 65536, and the CRC word no longer fits
	// below 65536. The same holds for 262141 and 262144.
	write_file(dir.file("large0.bin"), sample_program(65533));
	write_file(dir.file("large1.bin"), sample_program(262141));
	write_file(dir.file("empty.bin"), {});
	// Sparse: more than 4 GiB whose low 32 bits would make a fine program.
	write_file(dir.file("huge.bin"), {});
	ASSERT_EQ(truncate(dir.file("huge.bin").c_str(), (off_t(1) << 32) + 1000), 0);
	const std::vector<uint8_t> previous = {'o', 'l', 'd'};
	write_file(dir.file("out.bin"), previous);
	// The snapshot is taken once the inputs and the old output exist, so any later difference
	// comes from the tool.
	const auto before = entries(dir);
	struct {
		std::vector<std::string> args;
		const char *says;
	} const rows[] = {
		{{"short0.bin"}, "Error: a program of 60 bytes does not fit a version 0 image"},
		{{"--header-version", "1", "short1.bin"}, "a program of 76 bytes"},
		{{"large0.bin"}, "a program of 65533 bytes is too large"},
		{{"--header-version", "1", "large1.bin"}, "a program of 262141 bytes is too large"},
		{{"empty.bin"}, "program is empty"},
		{{"--header-version", "1", "huge.bin"},
		 "a program of 4294968296 bytes is too large"},
		{{"missing.bin"}, "No such file or directory"},
		{{"."}, "not a regular file"},
		{{"--header-version", "1", "--entry", "0x10", "good.bin"},
		 "Error: Entry point must be greater than 0x14.\n"},
		{{"--header-version", "1", "--entry", "0x16", "good.bin"}, "greater than 0x14"},
		{{"--header-version", "2", "good.bin"}, "--header-version must be 0 or 1"},
		{{"--entry", "0x100000000", "good.bin"}, "--entry needs a 32-bit address"},
		{{"--entry", "-4", "good.bin"}, "--entry needs a 32-bit address"},
		{{"--entry", "banana", "good.bin"}, "--entry needs a 32-bit address"},
	};
	for (const auto &row : rows) {
		std::vector<std::string> args = {"sfp", "create"};
		// Arguments with .bin in them, and the lone dot, become paths in the scratch directory;
		// options and their values pass unchanged. The dot thus names the directory itself, which
		// is not a regular file.
		for (const std::string &a : row.args)
			args.push_back(a.find(".bin") != std::string::npos || a == "." ? dir.file(a)
										       : a);
		args.push_back(dir.file("out.bin"));
		const tool_result r = run_tool(args);
		EXPECT_EQ(r.status, 2) << row.says;
		EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
		EXPECT_EQ(read_file(dir.file("out.bin")), previous) << row.says;
		// Comparing the whole directory also catches a temporary file that a refused run left
		// beside the output.
		EXPECT_EQ(entries(dir), before) << row.says;
	}
	// Into a folder that does not exist.
	const tool_result r =
		run_tool({"sfp", "create", dir.file("good.bin"), dir.file("no/such/dir/out.bin")});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
	// And the good program then replaces the old file.
	EXPECT_EQ(run_tool({"sfp", "create", dir.file("good.bin"), dir.file("out.bin")}).status, 0);
	// This run shows that out.bin could be written all along, so the refusals above were due to
	// their arguments and not to the directory.
	EXPECT_EQ(read_file(dir.file("out.bin")), expected_image(sample_program(250), 0));
}

TEST(sfp_list_command, lists_both_versions_and_refuses_the_rest)
{
	scratch_dir dir;
	const auto program = sample_program(240);
	write_file(dir.file("v0.img"), expected_image(program, 0));
	write_file(dir.file("v1.img"), expected_image(program, 1));
	auto truncated = expected_image(program, 1);
	// The header still declares 256 bytes, so a file of 200 is reported as truncated.
	truncated.resize(200);
	write_file(dir.file("truncated.img"), truncated);
	auto damaged = expected_image(program, 0);
	// The error expected below is the one for the CRC, not for the header checksum: a change to
	// this byte gets past the header sum and is caught by the CRC.
	damaged[0x49] = 0x42; // high byte of Reserved
	write_file(dir.file("damaged.img"), damaged);

	tool_result r = run_tool({"sfp", "list", dir.file("v1.img")});
	EXPECT_EQ(r.status, 0);
	// For a sane image the whole of standard output is the listing, so equality is asked for here,
	// whereas sfp create prints a line of its own before it.
	EXPECT_EQ(r.out, v1_listing);
	r = run_tool({"sfp", "list", dir.file("v0.img")});
	EXPECT_EQ(r.out, v0_listing);
	r = run_tool({"sfp", "list", dir.file("truncated.img")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Not a sane SOCFPGA preloader\n");
	EXPECT_EQ(r.err, "bootwright: " + dir.file("truncated.img") +
				 ": not sane: truncated: the program length is 256 bytes, the file "
				 "has 200\n");
	r = run_tool({"sfp", "list", dir.file("damaged.img")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Not a sane SOCFPGA preloader\n");
	char message[64];
	// The image is 256 bytes long: the CRC covers the first 252 and is stored in the last four, at
	// 0xfc. The stored word comes first in the message, the computed one second.
	std::snprintf(message, sizeof message, "CRC32 does not match (%08x != %08x)\n",
		      le32(damaged, 252), crc32_bzip2(damaged.data(), 252));
	// The module's own line, then the tool's, naming the file.
	EXPECT_EQ(r.err, message + ("bootwright: " + dir.file("damaged.img") +
				    ": not sane: the CRC word at 0xfc does not match the image\n"));
	// Shorter than the check looks at: the listing agrees with the check.
	write_file(dir.file("small.img"), expected_image(sample_program(100), 0));
	// 100 + 4 bytes are padded to 112, below the 128 the check needs, although the image itself is
	// well formed.
	r = run_tool({"sfp", "list", dir.file("small.img")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Not a sane SOCFPGA preloader\n");
	r = run_tool({"sfp", "list", dir.file("missing.img")});
	// Status 2 means that the file could not be read at all; status 1 is kept for a file that was
	// read and found not sane.
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("missing.img"), std::string::npos);
}

TEST(sfp_check_command, verdict_as_exit_status)
{
	scratch_dir dir;
	const auto v1 = expected_image(sample_program(240), 1);
	write_file(dir.file("good.img"), v1);
	auto with_tail = v1;
	// Bytes after the declared program length are not part of the image, so padding at the end
	// must not change the verdict.
	with_tail.insert(with_tail.end(), 64, 0xAB);
	write_file(dir.file("tail.img"), with_tail);
	auto flags = v1;
	// The header checksum is left as it was, so the changed flags byte no longer agrees with it.
	flags[0x45] = 1;
	write_file(dir.file("flags.img"), flags);
	// The image is 256 bytes, so this copy lacks just its last one.
	write_file(dir.file("short.img"), std::vector<uint8_t>(v1.begin(), v1.begin() + 255));
	write_file(dir.file("small.img"), expected_image(sample_program(100), 0)); // 112 bytes
	write_file(dir.file("empty.img"), {});
	// The statuses fall in three groups: 0 for sane, 1 for not sane and 2 for an error. An empty
	// file belongs with the missing one as an error, not with the short ones.
	struct {
		const char *file;
		int status;
	} const rows[] = {{"good.img", 0},  {"tail.img", 0},  {"flags.img", 1},  {"short.img", 1},
			  {"small.img", 1}, {"empty.img", 2}, {"missing.img", 2}};
	for (const auto &row : rows) {
		const tool_result r = run_tool({"sfp", "check", dir.file(row.file)});
		EXPECT_EQ(r.status, row.status) << row.file << ": " << r.out << r.err;
		if (row.status == 0) {
			EXPECT_NE(r.out.find(": sane SoC FPGA preloader image"), std::string::npos);
		}
		if (row.status == 1) {
			EXPECT_NE(r.out.find(": not a sane SoC FPGA preloader image"),
				  std::string::npos);
		}
	}
}

// The listing of a sane image of either version, field by field from the
// image as the tests read it: what sfp create and sfp list print.
std::string listing_of(const std::vector<uint8_t> &image)
{
	// Takes any version other than 0 as version 1, and reads as far as 0x53 without checking the
	// size, so the image passed in must hold a complete header.
	const bool v1 = image[0x44] != 0;
	std::string text = std::string("Image Type\t: ") +
			   (v1 ? "Arria 10 SoC Image" : "Cyclone V / Arria V SoC Image") + "\n";
	char line[64];
	// The helper prints into the shared line buffer and appends to text. The names carry their own
	// tabs, because the listing lines up its colons with one or two of them.
	auto field = [&](const char *name, uint32_t value) {
		std::snprintf(line, sizeof line, "%s: 0x%08x\n", name, value);
		text += line;
	};
	field("Validation word\t", le32(image, 0x40));
	field("Version\t\t", image[0x44]);
	field("Flags\t\t", image[0x45]);
	if (v1) {
		// The two layouts part at 0x46: version 1 keeps its header length there, version 0 its
		// program length in words. Version 1 has a 32-bit length in bytes at 0x48 instead, and its
		// checksum lies further on at 0x52.
		field("Header length\t", le16(image, 0x46));
		field("Program length\t", le32(image, 0x48));
		field("Program entry\t", le32(image, 0x4c));
		field("Header checksum\t", le16(image, 0x52));
	} else {
		field("Program length\t", le16(image, 0x46));
		field("Header checksum\t", le16(image, 0x4a));
	}
	return text;
}

// The same two descriptions appear in the output of the types command, which the last test spells
// out again.
const char *type_name(int version)
{
	return version ? "Altera SoCFPGA Arria10 image support"
		       : "Altera SoCFPGA Cyclone V / Arria V image support";
}

// Programs of 61 to 108 bytes make images of 80 to 112 bytes, which the
// check does not look at: made as before, with a warning; the check and
// the listing say why on standard error. Standard output is as it was.
TEST(sfp_create_command, warns_of_images_the_check_will_not_take)
{
	scratch_dir dir;
	// A program is rounded up to 4 bytes, gets 4 bytes of CRC and is padded to 16: 77 becomes 80,
	// then 84, then 96. At 108 the result is 112, while 109 becomes 112, then 116, then 128, the
	// first size the check accepts. The sizes on either side of each step are listed.
	struct {
		int version;
		size_t program;
		size_t image; // 0: as large as the check takes, no warning
	} const rows[] = {
		{0, 61, 80},   {0, 76, 80}, {0, 77, 96}, {0, 92, 96},  {0, 93, 112},
		{0, 108, 112}, {0, 109, 0}, {0, 250, 0}, {1, 77, 96},  {1, 93, 112},
		{1, 108, 112}, {1, 109, 0}, {1, 124, 0}, {1, 1000, 0},
	};
	const std::string out = dir.file("image.bin");
	for (const auto &row : rows) {
		SCOPED_TRACE("version " + std::to_string(row.version) + ", " +
			     std::to_string(row.program) + " bytes");
		const auto program = sample_program(row.program);
		const auto want = expected_image(program, row.version);
		write_file(dir.file("spl.bin"), program);
		tool_result r = run_tool({"sfp", "create", "--header-version",
					  std::to_string(row.version), dir.file("spl.bin"), out});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(read_file(out), want) << "the image is made as it always was";
		// Standard output is compared whole, so a warning that strayed into it would fail the
		// test, as would a change to the summary line.
		EXPECT_EQ(r.out, out + ": " + std::to_string(want.size()) + " bytes, " +
					 type_name(row.version) + "\n" + listing_of(want));
		// From 109 bytes on the image is large enough: there must be no warning, and the check
		// must really accept the image, so that warning and check keep the same limit.
		if (row.image == 0) {
			EXPECT_GE(want.size(), 128u);
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(run_tool({"sfp", "check", out}).status, 0);
			continue;
		}
		EXPECT_EQ(want.size(), row.image);
		EXPECT_EQ(r.err,
			  "bootwright: warning: " + out + ": the image is " +
				  std::to_string(row.image) +
				  " bytes; 'bootwright sfp check' and 'sfp list' need at "
				  "least 128 and will call it not sane (programs of 109 bytes "
				  "or more make images they accept)\n");
		// The same reason line is expected of check, list and list --json, so it is built once
		// from the size in the row.
		const std::string why = "bootwright: " + out +
					": not sane: too short: " + std::to_string(row.image) +
					" bytes, the check needs at least 128\n";
		r = run_tool({"sfp", "check", out});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, out + ": not a sane SoC FPGA preloader image\n");
		EXPECT_EQ(r.err, why);
		r = run_tool({"sfp", "list", out});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "Not a sane SOCFPGA preloader\n");
		EXPECT_EQ(r.err, why);
		r = run_tool({"sfp", "list", "--json", out});
		EXPECT_EQ(r.status, 1);
		// With --json the verdict is part of the output on standard output, while the reason still
		// goes to standard error as plain text.
		EXPECT_NE(r.out.find("\"sane\": false"), std::string::npos) << r.out;
		EXPECT_EQ(r.err, why);
	}
}

TEST(sfp_create_command, an_entry_for_version_0_draws_a_warning)
{
	scratch_dir dir;
	const auto program = sample_program(250);
	write_file(dir.file("spl.bin"), program);
	const std::string out = dir.file("image.bin");
	// A run without --entry gives the output to compare with: apart from the warning, the option
	// must change nothing for version 0.
	const tool_result plain = run_tool({"sfp", "create", dir.file("spl.bin"), out});
	ASSERT_EQ(plain.status, 0) << plain.err;
	// The warning must come both when version 0 is the default and when it is asked for. The
	// second row gives 0x14, the usual version 1 entry, which shows that the presence of the
	// option counts and not its value.
	for (const std::vector<std::string> &options :
	     {std::vector<std::string>{"--entry", "0x40"},
	      std::vector<std::string>{"--header-version", "0", "--entry=0x14"}}) {
		std::vector<std::string> args = {"sfp", "create"};
		args.insert(args.end(), options.begin(), options.end());
		args.push_back(dir.file("spl.bin"));
		args.push_back(out);
		const tool_result r = run_tool(args);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "bootwright: warning: --entry is ignored: a version 0 image "
				 "carries no entry point\n");
		EXPECT_EQ(r.out, plain.out);
		EXPECT_EQ(read_file(out), expected_image(program, 0));
	}
	// A version 1 image carries it, without a word.
	const tool_result r = run_tool({"sfp", "create", "--header-version", "1", "--entry", "0x40",
					dir.file("spl.bin"), out});
	ASSERT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// The entry 0x40 has to be in the image itself, so the silence above does not mean that the
	// option was dropped.
	EXPECT_EQ(read_file(out), expected_image(program, 1, 0x40));
}

// OUTPUT the program itself, by its name, through a symbolic link or a hard
// link: refused before anything is written, naming the file.
TEST(sfp_create_command, refuses_one_file_as_program_and_output)
{
	scratch_dir dir;
	const auto program = sample_program(250);
	const std::string spl = dir.file("spl.bin");
	write_file(spl, program);
	// The link's target is relative and is resolved from the directory that holds the link, so it
	// leads to spl.bin in the scratch directory.
	ASSERT_EQ(symlink("spl.bin", dir.file("link.bin").c_str()), 0);
	// A hard link has a path of its own that resolves to nothing else, so comparing resolved paths
	// would miss it; what the two names share is the device and inode number.
	ASSERT_EQ(link(spl.c_str(), dir.file("hard.bin").c_str()), 0);
	const auto before = entries(dir);
	// The pairs put the links on either side, and on both at once. The last one spells the same
	// path differently, which a comparison of the two strings would let through.
	const std::vector<std::pair<std::string, std::string>> rows = {
		{spl, spl},
		{spl, dir.file("link.bin")},
		{dir.file("link.bin"), spl},
		{spl, dir.file("hard.bin")},
		{dir.file("hard.bin"), dir.file("link.bin")},
		{spl, dir.path() + "/./spl.bin"},
	};
	for (const auto &[in, out] : rows) {
		for (const char *version : {"0", "1"}) {
			SCOPED_TRACE(in + " -> " + out + ", version " + version);
			const tool_result r =
				run_tool({"sfp", "create", "--header-version", version, in, out});
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, "bootwright: " + out +
						 ": the program and the output are one file\n");
			// Since both names lead to this file, opening the output for writing would already
			// have emptied the program.
			EXPECT_EQ(read_file(spl), program);
			EXPECT_EQ(entries(dir), before);
			struct stat st;
			// lstat looks at the link itself, where stat would follow it. A tool that renamed a
			// new file over the output would have turned the link into a regular file.
			ASSERT_EQ(lstat(dir.file("link.bin").c_str(), &st), 0);
			EXPECT_TRUE(S_ISLNK(st.st_mode));
		}
	}
}

// Each test of the check that an image can fail, and the reason that sfp
// check and sfp list give for it on standard error; standard output is the
// same verdict whatever the reason.
TEST(sfp_check_command, says_why_an_image_is_not_sane)
{
	scratch_dir dir;
	const auto v0 = expected_image(sample_program(240), 0); // 256 bytes
	const auto v1 = expected_image(sample_program(240), 1);
	// The image is taken by value, so each edit works on a copy and v0 and v1 stay intact for the
	// later rows and loops.
	auto with = [](std::vector<uint8_t> image, auto edit) {
		edit(image);
		return image;
	};
	char crc_line[64];
	// The CRC row flips the lowest bit of byte 0xff. That is the top byte of the little-endian
	// word at 0xfc, so the stored word differs by 0x01000000, while the CRC of the first 252 bytes
	// stays the same.
	std::snprintf(crc_line, sizeof crc_line, "CRC32 does not match (%08x != %08x)\n",
		      le32(v0, 252) ^ 0x01000000u, crc32_bzip2(v0.data(), 252));
	// Most rows give no module_says, which leaves it empty. Several reasons can be worked out: 'B'
	// is 0x42 and turns 0x31305341 into 0x31305342, flags of 1 raise the sum from 0x0135 to
	// 0x0136, and 0x011f with bit 0x10 flipped is 0x010f.
	struct {
		const char *what;
		std::vector<uint8_t> image;
		std::string reason;
		std::string module_says; // the module's own line, before the tool's
	} const rows[] = {
		{"empty but for 100 bytes", std::vector<uint8_t>(100, 0),
		 "too short: 100 bytes, the check needs at least 128"},
		{"one byte short", std::vector<uint8_t>(v0.begin(), v0.begin() + 127),
		 "too short: 127 bytes, the check needs at least 128"},
		{"validation word", with(v0, [](auto &i) { i[0x40] = 'B'; }),
		 "bad validation word 0x31305342 at 0x40 (want 0x31305341)"},
		{"nothing at 0x40", std::vector<uint8_t>(300, 0),
		 "bad validation word 0x00000000 at 0x40 (want 0x31305341)"},
		{"version",
		 with(v0,
		      [](auto &i) {
			      i[0x44] = 2;
			      // The header sum is brought up to date after the edit, so that the version is
			      // what is wrong with the header and not its checksum as well.
			      fix_header_sum(i, 0);
		      }),
		 "bad header version 2 (want 0 or 1)"},
		{"header checksum v0", with(v0, [](auto &i) { i[0x45] = 1; }),
		 "bad header checksum 0x0135 (the header sums to 0x0136)"},
		{"header checksum v1", with(v1, [](auto &i) { i[0x52] ^= 0x10; }),
		 "bad header checksum 0x010f (the header sums to 0x011f)"},
		{"program length too small",
		 with(v0,
		      [](auto &i) {
			      // Version 0 counts words, so 8 stands for the 32 bytes in the message, below the
			      // minimum of 64.
			      set_le16(i, 0x46, 8);
			      fix_header_sum(i, 0);
		      }),
		 "bad program length: 32 bytes (want 64 to 65536)"},
		{"program length too large",
		 with(v1,
		      [](auto &i) {
			      // 0x50000 is 327680, above the version 1 limit of 262144. The length is also
			      // more than the file holds, yet the reason expected is the bad length and not a
			      // truncated file.
			      set_le32(i, 0x48, 0x50000);
			      fix_header_sum(i, 1);
		      }),
		 "bad program length: 327680 bytes (want 64 to 262144)"},
		{"program length negative as a number",
		 with(v1,
		      [](auto &i) {
			      // Held in a signed 32-bit number this length would be negative and slip under an
			      // upper limit; the message must give it as 2147483648.
			      set_le32(i, 0x48, 0x80000000u);
			      fix_header_sum(i, 1);
		      }),
		 "bad program length: 2147483648 bytes (want 64 to 262144)"},
		{"truncated", std::vector<uint8_t>(v1.begin(), v1.begin() + 255),
		 "truncated: the program length is 256 bytes, the file has 255"},
		{"CRC", with(v0, [](auto &i) { i[0xff] ^= 1; }),
		 "the CRC word at 0xfc does not match the image", crc_line},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		const std::string path = dir.file("image.bin");
		write_file(path, row.image);
		// A line from the module, where there is one, has to come before the tool's own; the exact
		// comparison below fixes that order.
		const std::string err = row.module_says + "bootwright: " + path +
					": not sane: " + row.reason + "\n";
		tool_result r = run_tool({"sfp", "check", path});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, path + ": not a sane SoC FPGA preloader image\n");
		EXPECT_EQ(r.err, err);
		r = run_tool({"sfp", "list", path});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "Not a sane SOCFPGA preloader\n");
		EXPECT_EQ(r.err, err);
		r = run_tool({"sfp", "list", "--json", path});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, err);
	}
	// Any one byte of the header or the CRC word changed: the tool's reading
	// of the check agrees with the module's verdict, and always has a reason.
	for (const auto *image : {&v0, &v1}) {
		std::vector<size_t> at;
		// Bytes 0x40 to 0x53 are the full version 1 header. The version 0 header ends at 0x4b, so
		// for that image the last eight positions are program bytes, which the CRC covers.
		for (size_t i = 0x40; i < 0x54; i++)
			at.push_back(i);
		for (size_t i = image->size() - 4; i < image->size(); i++)
			at.push_back(i);
		for (const size_t i : at) {
			SCOPED_TRACE("version " + std::to_string((*image)[0x44]) + ", byte " +
				     std::to_string(i));
			auto changed = *image;
			// XOR with a value other than zero changes the byte whatever it held, so no round
			// tests an unchanged image by accident.
			changed[i] ^= 0x5a;
			write_file(dir.file("image.bin"), changed);
			const tool_result r = run_tool({"sfp", "check", dir.file("image.bin")});
			EXPECT_EQ(r.status, 1);
			EXPECT_NE(r.err.find(": not sane: "), std::string::npos) << r.err;
			// This text would mean that the module rejected an image in which the tool's own
			// reading found nothing wrong.
			EXPECT_EQ(r.err.find("gave no reason"), std::string::npos) << r.err;
		}
	}
	// A sane image: no word on standard error.
	for (const auto *image : {&v0, &v1}) {
		// The unchanged images must pass in silence; otherwise the failures in the loop above
		// would prove nothing about the changed bytes.
		write_file(dir.file("image.bin"), *image);
		for (const char *command : {"check", "list"}) {
			const tool_result r = run_tool({"sfp", command, dir.file("image.bin")});
			EXPECT_EQ(r.status, 0) << command;
			EXPECT_EQ(r.err, "") << command;
		}
	}
}

TEST(types_command, lists_the_registered_types)
{
	const tool_result r = run_tool({"types"});
	EXPECT_EQ(r.status, 0);
	// The whole output is compared, so the order of the types and the width of the number column
	// are fixed too; another registered type would need a line here.
	EXPECT_EQ(r.out, " 35  Altera SoCFPGA Arria10 image support\n"
			 " 19  Altera SoCFPGA Cyclone V / Arria V image support\n");
	// An argument that types does not take is a usage error with status 2, while asking for help
	// counts as success.
	EXPECT_EQ(run_tool({"types", "extra"}).status, 2);
	EXPECT_EQ(run_tool({"sfp", "create", "--help"}).status, 0);
}

} // namespace
