// SPDX-License-Identifier: BSD-2-Clause
// What --help says of each command, read from the command itself and held
// to the command's own tables: one entry with its description for every
// operand and option, and examples that the command's rules take.
#include "args.h"
#include "commands.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

namespace {

using bw::test::run_tool;
using bw::test::tool_result;
using bw::test::words_of;
using bw::tool::all_commands;
using bw::tool::command;
using bw::tool::command_info;
using bw::tool::option;

std::vector<std::string> lines_of(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> out;
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

// The lines of the section of --help under `title` ("options:"), up to the
// blank line that ends it.
std::vector<std::string> section(const std::string &help, const std::string &title)
{
	std::vector<std::string> out;
	bool in = false;
	for (const std::string &line : lines_of(help)) {
		if (in && line.empty())
			break;
		if (in)
			out.push_back(line);
		in = in || line == title;
	}
	return out;
}

struct entry {
	std::string lead, text; // "-o, --output OUT", its description on one line
};

// The entries of a list: one starts on a line indented by 2 ("  FIT",
// "  -o, --output OUT") or by 6 ("      --json"), its description after two
// blanks or on the more deeply indented lines below.
std::vector<entry> entries(const std::vector<std::string> &lines)
{
	std::vector<entry> out;
	for (const std::string &line : lines) {
		const size_t indent = line.find_first_not_of(' ');
		if (indent == std::string::npos)
			continue;
		if (indent == 2 || indent == 6) {
			const size_t gap = line.find("  ", indent);
			out.push_back({line.substr(indent, gap - indent),
				       gap == std::string::npos ? "" : line.substr(gap)});
		} else if (!out.empty()) {
			out.back().text += " " + line;
		}
	}
	for (entry &e : out) {
		std::string joined;
		for (const std::string &w : words_of(e.text))
			joined += (joined.empty() ? "" : " ") + w;
		e.text = joined;
	}
	return out;
}

// How --help shows the option given: "-o, --output OUT", "--require conf|image".
std::string given_as(const option &o)
{
	std::string lead = std::string("--") + o.name;
	if (const char letter = bw::tool::short_letter(o.name))
		lead = std::string("-") + letter + ", " + lead;
	if (o.type != bw::tool::value_type::flag)
		lead += std::string(" ") + (o.metavar ? o.metavar : o.choice_list);
	return lead;
}

// The words of the table's text, as one line.
std::string one_line(const char *text)
{
	std::string out;
	for (const std::string &w : words_of(text ? text : ""))
		out += (out.empty() ? "" : " ") + w;
	return out;
}

std::vector<std::string> examples_of(const command_info &info)
{
	std::vector<std::string> out;
	for (const std::string &line : lines_of(info.examples ? info.examples : ""))
		if (!line.empty())
			out.push_back(line);
	return out;
}

void expect_described(const std::vector<entry> &got, const option &o, const std::string &lead)
{
	SCOPED_TRACE(lead);
	const auto found = std::find_if(got.begin(), got.end(),
					[&](const entry &e) { return e.lead == lead; });
	ASSERT_NE(found, got.end()) << "no entry";
	ASSERT_NE(found->text, "");
	EXPECT_EQ(found->text, one_line(o.description));
	// The tone of the lists: a phrase, not a sentence.
	EXPECT_FALSE(std::isupper(static_cast<unsigned char>(found->text.front())));
	EXPECT_NE(found->text.back(), '.');
}

TEST(command_help, describes_every_operand_and_option_and_shows_examples)
{
	ASSERT_GE(all_commands().size(), 16u);
	for (const command &c : all_commands()) {
		const command_info &info = *c.info;
		const std::string name = bw::tool::command_name(info);
		SCOPED_TRACE(name);
		std::vector<std::string> args = words_of(name);
		args.push_back("--help");
		const tool_result r = run_tool(args);
		ASSERT_EQ(r.status, 0) << r.err;

		const std::vector<entry> operands = entries(section(r.out, "arguments:"));
		EXPECT_EQ(operands.size(), info.operands.size());
		for (const option &o : info.operands)
			expect_described(operands, o, o.name);
		const std::vector<entry> options = entries(section(r.out, "options:"));
		// The table's, then the three that every command takes.
		ASSERT_EQ(options.size(), info.options.size() + 3);
		for (const option &o : info.options)
			expect_described(options, o, given_as(o));
		const std::vector<std::string> common = {"-q, --quiet", "-v, --verbose",
							 "-h, --help"};
		for (size_t i = 0; i < common.size(); i++) {
			const entry &e = options[info.options.size() + i];
			EXPECT_EQ(e.lead, common[i]);
			EXPECT_NE(e.text, "");
		}

		// The examples as the table has them, a line broken with the
		// shell's continuation being one command still.
		const std::vector<std::string> want = examples_of(info);
		ASSERT_FALSE(want.empty());
		std::vector<std::string> shown;
		bool continued = false;
		for (const std::string &line :
		     section(r.out, want.size() == 1 ? "example:" : "examples:")) {
			const std::string words = one_line(line.c_str());
			if (continued)
				shown.back() += " " + words;
			else
				shown.push_back(words);
			continued = words.size() > 1 && words.substr(words.size() - 2) == " \\";
			if (continued)
				shown.back().resize(shown.back().size() - 2);
		}
		EXPECT_EQ(shown, want);

		// Below the synopsis, which wraps by its own rule, lines fit a
		// terminal.
		const std::vector<std::string> lines = lines_of(r.out);
		const auto body = std::find(lines.begin(), lines.end(), "");
		for (auto line = body; line != lines.end(); ++line)
			EXPECT_LE(line->size(), 80u) << *line;
	}
}

TEST(command_help, every_example_keeps_the_rules_of_its_command)
{
	for (const command &c : all_commands()) {
		const command_info &info = *c.info;
		const std::vector<std::string> name = words_of(bw::tool::command_name(info));
		for (const std::string &line : examples_of(info)) {
			SCOPED_TRACE(line);
			std::vector<std::string> args = words_of(line);
			ASSERT_GT(args.size(), name.size());
			EXPECT_EQ(args[0], "bootwright");
			EXPECT_TRUE(std::equal(name.begin(), name.end(), args.begin() + 1));
			args.erase(args.begin(), args.begin() + 1 + name.size());
			EXPECT_EQ(bw::tool::command_line_mistake(info, args), std::nullopt);
		}
	}
}

// The check that the examples pass is the command's own: it names a mistake
// as the command does when it is run.
TEST(command_help, the_rules_of_the_examples_are_the_commands_own)
{
	struct row {
		const command_info *info;
		std::vector<std::string> args;
	};
	const row rows[] = {
		{&bw::tool::fit_sign_info, {"--key-dir", "keys"}},
		{&bw::tool::fit_sign_info, {"--key-dir", "keys", "--signer", "s", "f"}},
		{&bw::tool::fit_verify_info, {"--keys", "k", "--require", "conf", "f"}},
		{&bw::tool::fit_create_info, {"-o", "x", "--its", "s", "--fdt", "f"}},
		{&bw::tool::key_new_info, {"--algo", "rsa1024", "-o", "k"}},
		{&bw::tool::sfp_create_info, {"--entry", "0x1zz", "a", "b"}},
	};
	for (const row &r : rows) {
		const std::string name = bw::tool::command_name(*r.info);
		SCOPED_TRACE(name);
		const auto mistake = bw::tool::command_line_mistake(*r.info, r.args);
		ASSERT_TRUE(mistake.has_value());
		std::vector<std::string> args = words_of(name);
		args.insert(args.end(), r.args.begin(), r.args.end());
		const tool_result ran = run_tool(args);
		EXPECT_EQ(ran.status, 2);
		EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), "bootwright: " + *mistake);
	}
}

} // namespace
