// bootwright sfp create | list | check and bootwright types, run as a
// process on real files; images are read back with the tests' own reading
// of the format.
#include "run_tool.h"
#include "sfp_reference.h"

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace bw::test;
using namespace bw::test::sfp;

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

const char v1_listing[] = "Image Type\t: Arria 10 SoC Image\n"
			  "Validation word\t: 0x31305341\n"
			  "Version\t\t: 0x00000001\n"
			  "Flags\t\t: 0x00000000\n"
			  "Header length\t: 0x00000014\n"
			  "Program length\t: 0x00000100\n"
			  "Program entry\t: 0x00000014\n"
			  "Header checksum\t: 0x0000011f\n";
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
	EXPECT_EQ(entries(dir), (std::set<std::string>{"spl.bin", "image.bin"}));
	struct stat st;
	ASSERT_EQ(stat(dir.file("image.bin").c_str(), &st), 0);
	EXPECT_NE(st.st_mode & S_IRGRP, 0u) << "made with the umask's permissions";
}

TEST(sfp_create_command, largest_programs_and_short_ones_that_still_fit)
{
	scratch_dir dir;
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
	write_file(dir.file("short0.bin"), sample_program(60));
	write_file(dir.file("short1.bin"), sample_program(76));
	write_file(dir.file("large0.bin"), sample_program(65533));
	write_file(dir.file("large1.bin"), sample_program(262141));
	write_file(dir.file("empty.bin"), {});
	// Sparse: more than 4 GiB whose low 32 bits would make a fine program.
	write_file(dir.file("huge.bin"), {});
	ASSERT_EQ(truncate(dir.file("huge.bin").c_str(), (off_t(1) << 32) + 1000), 0);
	const std::vector<uint8_t> previous = {'o', 'l', 'd'};
	write_file(dir.file("out.bin"), previous);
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
		for (const std::string &a : row.args)
			args.push_back(a.find(".bin") != std::string::npos || a == "." ? dir.file(a)
										       : a);
		args.push_back(dir.file("out.bin"));
		const tool_result r = run_tool(args);
		EXPECT_EQ(r.status, 2) << row.says;
		EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
		EXPECT_EQ(read_file(dir.file("out.bin")), previous) << row.says;
		EXPECT_EQ(entries(dir), before) << row.says;
	}
	// Into a folder that does not exist.
	const tool_result r =
		run_tool({"sfp", "create", dir.file("good.bin"), dir.file("no/such/dir/out.bin")});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
	// And the good program then replaces the old file.
	EXPECT_EQ(run_tool({"sfp", "create", dir.file("good.bin"), dir.file("out.bin")}).status, 0);
	EXPECT_EQ(read_file(dir.file("out.bin")), expected_image(sample_program(250), 0));
}

TEST(sfp_list_command, lists_both_versions_and_refuses_the_rest)
{
	scratch_dir dir;
	const auto program = sample_program(240);
	write_file(dir.file("v0.img"), expected_image(program, 0));
	write_file(dir.file("v1.img"), expected_image(program, 1));
	auto truncated = expected_image(program, 1);
	truncated.resize(200);
	write_file(dir.file("truncated.img"), truncated);
	auto damaged = expected_image(program, 0);
	damaged[0x49] = 0x42; // high byte of Reserved
	write_file(dir.file("damaged.img"), damaged);

	tool_result r = run_tool({"sfp", "list", dir.file("v1.img")});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, v1_listing);
	r = run_tool({"sfp", "list", dir.file("v0.img")});
	EXPECT_EQ(r.out, v0_listing);
	r = run_tool({"sfp", "list", dir.file("truncated.img")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Not a sane SOCFPGA preloader\n");
	EXPECT_EQ(r.err, "");
	r = run_tool({"sfp", "list", dir.file("damaged.img")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Not a sane SOCFPGA preloader\n");
	char message[64];
	std::snprintf(message, sizeof message, "CRC32 does not match (%08x != %08x)\n",
		      le32(damaged, 252), crc32_bzip2(damaged.data(), 252));
	EXPECT_EQ(r.err, message);
	// Shorter than the check looks at: the listing agrees with the check.
	write_file(dir.file("small.img"), expected_image(sample_program(100), 0));
	r = run_tool({"sfp", "list", dir.file("small.img")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Not a sane SOCFPGA preloader\n");
	r = run_tool({"sfp", "list", dir.file("missing.img")});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("missing.img"), std::string::npos);
}

TEST(sfp_check_command, verdict_as_exit_status)
{
	scratch_dir dir;
	const auto v1 = expected_image(sample_program(240), 1);
	write_file(dir.file("good.img"), v1);
	auto with_tail = v1;
	with_tail.insert(with_tail.end(), 64, 0xAB);
	write_file(dir.file("tail.img"), with_tail);
	auto flags = v1;
	flags[0x45] = 1;
	write_file(dir.file("flags.img"), flags);
	write_file(dir.file("short.img"), std::vector<uint8_t>(v1.begin(), v1.begin() + 255));
	write_file(dir.file("small.img"), expected_image(sample_program(100), 0)); // 112 bytes
	write_file(dir.file("empty.img"), {});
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

TEST(types_command, lists_the_registered_types)
{
	const tool_result r = run_tool({"types"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, " 35  Altera SoCFPGA Arria10 image support\n"
			 " 19  Altera SoCFPGA Cyclone V / Arria V image support\n");
	EXPECT_EQ(run_tool({"types", "extra"}).status, 2);
	EXPECT_EQ(run_tool({"sfp", "create", "--help"}).status, 0);
}

} // namespace
