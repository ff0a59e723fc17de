// SPDX-License-Identifier: BSD-2-Clause
// The command line as a whole: command lists, help spellings, short options
// and the refusal of options a command does not know.
#include "run_tool.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace bw::test;

// "fit sign", "types", ... as `bootwright --help` lists them.
std::vector<std::string> listed_commands()
{
	// The exit status is not looked at here: output without a "commands:" line simply gives an
	// empty list, which the size check in the first test turns into a failure.
	const tool_result r = run_tool({"--help"});
	std::vector<std::string> names;
	std::istringstream lines(r.out);
	std::string line;
	bool in_list = false;
	while (std::getline(lines, line)) {
		if (line == "commands:") {
			in_list = true;
			continue;
		}
		// With position 0, rfind can match only at the start, so this is a prefix test. A line
		// without the two-space indent is skipped but does not end the list, so indented lines
		// after a gap still count.
		if (!in_list || line.rfind("  ", 0) != 0)
			continue;
		// "  %-14s summary"
		std::string name = line.substr(2, 14);
		// The name field is padded to 14 columns: "fit sign" has 8 characters, so 6 blanks go. A
		// longer name would arrive cut to 14.
		name.erase(name.find_last_not_of(' ') + 1);
		names.push_back(name);
	}
	return names;
}

// The commands come from the tool's own list, so one added to that list is covered here without an
// edit.
TEST(command_line, every_command_answers_h_as_it_answers_help)
{
	const auto commands = listed_commands();
	// Guards against a loop over nothing, which would pass without testing any command.
	ASSERT_GE(commands.size(), 9u);
	for (const std::string &command : commands) {
		SCOPED_TRACE(command);
		// A grouped name must become separate arguments: "fit sign" gives {"fit", "sign"}, while
		// "types" stays one.
		auto args = words_of(command);
		args.push_back("--help");
		const tool_result long_help = run_tool(args);
		// Only the last argument changes, so the two runs differ in nothing but the spelling of
		// the option.
		args.back() = "-h";
		const tool_result short_help = run_tool(args);
		EXPECT_EQ(long_help.status, 0);
		EXPECT_EQ(long_help.out.rfind("usage: bootwright " + command, 0), 0u)
			<< long_help.out;
		EXPECT_EQ(short_help.status, 0);
		EXPECT_EQ(short_help.out, long_help.out);
		EXPECT_EQ(short_help.err, "");
	}
	// The list holds no entry for the bare command, so its two spellings are compared separately.
	EXPECT_EQ(run_tool({"-h"}).out, run_tool({"--help"}).out);
}

// A group named alone lists its own commands; on standard error as a usage
// error, on standard output when help is asked for.
TEST(command_line, groups_list_their_commands)
{
	const auto commands = listed_commands();
	for (const char *group : {"fit", "key", "sfp"}) {
		SCOPED_TRACE(group);
		const tool_result bare = run_tool({group});
		const tool_result asked = run_tool({group, "-h"});
		EXPECT_EQ(bare.status, 2);
		EXPECT_EQ(bare.out, "");
		EXPECT_EQ(asked.status, 0);
		EXPECT_EQ(asked.err, "");
		EXPECT_EQ(run_tool({group, "--help"}).out, asked.out);
		// Both texts must agree in full: the usage error is the help text behind the program's
		// prefix, with nothing added.
		EXPECT_EQ(bare.err, "bootwright: " + asked.out);
		for (const std::string &command : commands) {
			// The blank after the group name keeps a command that merely begins with the same
			// letters out of the group.
			const bool mine = command.rfind(std::string(group) + " ", 0) == 0;
			// Comparing with `mine` checks both directions: the group's own commands must appear
			// and all others must not. The blanks around the name make it match a whole entry, not
			// part of a longer one.
			EXPECT_EQ(asked.out.find("  " + command + " ") != std::string::npos, mine)
				<< command;
		}
	}
}

TEST(command_line, unknown_options_are_named_with_the_usage)
{
	struct row {
		std::vector<std::string> args;
		std::string named;
		std::string usage;
	};
	const row rows[] = {
		{{"fit", "verify", "-x", "a"},
		 "unknown option '-x'",
		 "usage: bootwright fit verify"},
		{{"fit", "check", "--frob", "a"},
		 "unknown option '--frob'",
		 "usage: bootwright fit check"},
		{{"sfp", "list", "-o", "x", "a"},
		 "unknown option '-o'",
		 "usage: bootwright sfp list"},
		{{"sfp", "create", "--entry"},
		 "option '--entry' needs a value",
		 "usage: bootwright sfp create"},
		{{"types", "--all"}, "unknown option '--all'", "usage: bootwright types"},
		{{"--frob"}, "unknown option '--frob'", "usage: bootwright <command>"},
		{{"fit", "-x"}, "unknown option '-x'", "usage: bootwright fit <command>"},
		{{"sfp", "frob"}, "unknown command 'sfp frob'", "'bootwright sfp --help'"},
	};
	for (const row &want : rows) {
		SCOPED_TRACE(want.named);
		const tool_result r = run_tool(want.args);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		// A missing input file also exits with 2, as the "-no-such-file" case below shows, so only
		// the text proves that the option was what got refused.
		EXPECT_NE(r.err.find(want.named), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(want.usage), std::string::npos) << r.err;
	}
}

// -o is --output wherever a command has --output, in both spellings; "--"
// lets a file name that begins with a dash through.
TEST(command_line, o_is_output_and_double_dash_ends_options)
{
	scratch_dir dir;
	const std::string keys = fixture_path("cipher-keys.dtb"),
			  fit = fixture_path("cipher-fit.dtb");
	// Each spelling writes to its own file, so no run can pass on what an earlier one left.
	const std::string by_long = dir.file("long"), by_short = dir.file("short"),
			  joined = dir.file("joined");
	// This output is the reference for the other two, so the test stops if it cannot be made.
	ASSERT_EQ(run_tool({"fit", "decrypt", "--unverified", "--keys", keys, "--image", "aes128",
			    "--output", by_long, fit})
			  .status,
		  0);
	tool_result r = run_tool({"fit", "decrypt", "--unverified", "--keys", keys, "--image",
				  "aes128", "-o", by_short, fit});
	EXPECT_EQ(r.status, 0) << r.err;
	r = run_tool({"fit", "decrypt", "--unverified", "--keys", keys, "--image", "aes128",
		      "-o" + joined, fit});
	EXPECT_EQ(r.status, 0) << r.err;
	// Without this, three empty files would compare equal and pass.
	EXPECT_FALSE(read_file(by_long).empty());
	// Comparing inside EXPECT_TRUE keeps a mismatch from printing both files byte by byte.
	EXPECT_TRUE(read_file(by_short) == read_file(by_long));
	EXPECT_TRUE(read_file(joined) == read_file(by_long));

	// The error must be about opening the file, which shows that the name was not parsed as an
	// option.
	r = run_tool({"fit", "check", "--", "-no-such-file"});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("-no-such-file: No such file"), std::string::npos) << r.err;
}

// A mistake is named with the rule it breaks, on the first line, and the
// short usage of the command follows: no --help text.
TEST(command_line, mistakes_name_the_rule_they_break)
{
	struct row {
		std::vector<std::string> args;
		std::string message;
	};
	const row rows[] = {
		{{"fit", "sign", "--key-dirr", "d", "f"},
		 "unknown option '--key-dirr' (did you mean '--key-dir'?)"},
		{{"fit", "extract", "--decomp", "f"},
		 "unknown option '--decomp' (did you mean '--decompress'?)"},
		{{"fit", "check", "--json=yes", "f"}, "option '--json' takes no value"},
		{{"fit", "sign", "--key-dir", "d", "a", "b"}, "fit sign takes one FIT, got 2"},
		{{"fit", "check"}, "fit check takes one FIT, got none"},
		{{"sfp", "create", "a"}, "sfp create takes PROGRAM and OUTPUT, got 1"},
		{{"types", "extra"}, "types takes no arguments, got 1"},
		{{"fit", "sign", "f"}, "fit sign needs --key-dir or --key-file"},
		{{"fit", "sign", "--key-dir", "d", "--key-file", "k", "f"},
		 "--key-dir and --key-file do not go together"},
		{{"fit", "sign", "--key-dir", "d", "--keys", "k", "--require", "config", "f"},
		 "--require must be conf or image, not 'config'"},
		{{"fit", "sign", "--key-dir", "d", "--required-mode", "any", "f"},
		 "--required-mode needs --keys"},
		{{"fit", "verify", "--keys", "k", "--require", "conf", "f"},
		 "--require needs --pubkey"},
		{{"fit", "decrypt", "--keys", "k", "--output", "o", "f"},
		 "fit decrypt needs --image"},
		{{"fit", "create", "-o", "x"}, "fit create needs --kernel"},
		{{"fit", "create", "--its", "s"}, "fit create needs --output"},
		{{"fit", "create", "-o", "x", "--its", "s", "--fdt", "f"},
		 "--fdt does not go with --its"},
		{{"fit", "create", "-o", "x", "--kernel", "a", "--kernel", "b"},
		 "--kernel may be given only once"},
		{{"fit", "create", "-o", "x", "--kernel", "k", "--load", "0x1zz"},
		 "--load needs an address, not '0x1zz'"},
		{{"key", "new", "--algo", "rsa1024", "-o", "k"},
		 "--algo must be one of rsa2048, rsa3072, rsa4096, ecdsa256, ecdsa384, not "
		 "'rsa1024'"},
		{{"key", "add", "--keys", "k", "--name", "a/b", "--algo", "sha256,rsa2048", "p"},
		 "--name must be a node name without '/' or '@', not 'a/b'"},
	};
	for (const row &want : rows) {
		SCOPED_TRACE(want.message);
		const tool_result r = run_tool(want.args);
		// "types" is the one command in the rows without a group; a row for another such command
		// needs its own case here.
		const std::string command =
			want.args[0] == "types" ? "types" : want.args[0] + " " + want.args[1];
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		// Position 0 pins the message to the very start, and the blank after the command ensures
		// that its whole name is matched.
		EXPECT_EQ(r.err.rfind("bootwright: " + want.message + "\nusage: bootwright " +
					      command + " ",
				      0),
			  0u)
			<< r.err;
		// The short usage only: what follows the blank line after the
		// synopsis is for --help.
		auto help_args = words_of(command);
		help_args.push_back("-h");
		const std::string help = run_tool(help_args).out;
		const size_t synopsis_end = help.find("\n\n");
		// Stops here because npos + 1 wraps to 0, which would leave an empty synopsis to compare
		// with.
		ASSERT_NE(synopsis_end, std::string::npos) << help;
		// The left side drops the message line. The right side keeps the newline that ends the
		// synopsis but not the blank line: for "usage: X\n\nmore" the end is 8, and 9 characters
		// are taken, "usage: X\n".
		EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), help.substr(0, synopsis_end + 1));
	}
}

} // namespace
