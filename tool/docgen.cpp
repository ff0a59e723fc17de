// SPDX-License-Identifier: BSD-2-Clause
// bootwright_docgen: what the build writes from the option tables of the
// commands, so that the bash completion and the manual's synopses say what
// the command takes.
//
//   bootwright_docgen completion TEMPLATE OUT
//       the completion script: TEMPLATE with @OPTIONS@, @SUBCOMMANDS@ and
//       @COMMANDS@ filled in
//   bootwright_docgen man SOURCE.scd OUT.scd [GROUP]
//       the page source with the SYNOPSIS section of GROUP's commands
#include "args.h"
#include "commands.h"
#include "usage.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bw::tool;

bool read_text(const std::string &path, std::string &text)
{
	std::ifstream in(path);
	std::ostringstream all;
	all << in.rdbuf();
	text = all.str();
	return bool(in);
}

bool write_text(const std::string &path, const std::string &text)
{
	std::ofstream out(path);
	out << text;
	return bool(out.flush());
}

bool fill(std::string &text, const std::string &mark, const std::string &with)
{
	const size_t at = text.find(mark);
	if (at == std::string::npos)
		return false;
	text.replace(at, mark.size(), with);
	return true;
}

// What completion offers as the value of `o`: file, dir, text, flag or the
// choices.
std::string value_kind(const option &o)
{
	if (o.type == value_type::flag)
		return "flag";
	if (o.choice_list)
		return o.choice_list;
	return o.values == completes::file ? "file" : o.values == completes::dir ? "dir" : "text";
}

// One arm of the case in _bootwright_options.
std::string options_arm(const command_info &info)
{
	std::string words;
	for (const option &o : info.options) {
		const std::string kind = value_kind(o);
		words += (words.empty() ? "" : " ") + std::string("--") + o.name + "=" + kind;
		if (const char letter = short_letter(o.name))
			words += std::string(" -") + letter + "=" + kind;
	}
	std::string arm = "\t\"" + command_name(info) + "\")";
	if (!words.empty())
		arm += "\n\t\techo \"" + words + "\" ;;\n";
	else
		arm += " ;;\n";
	return arm;
}

// The groups in the order their first command comes, and the top-level
// words (groups and commands alike).
void groups_and_words(std::vector<std::string> &groups, std::string &words)
{
	for (const command &c : all_commands()) {
		const char *group = c.info->group;
		const std::string word = group ? group : c.info->name;
		if (group && std::find(groups.begin(), groups.end(), word) != groups.end())
			continue;
		if (group)
			groups.push_back(word);
		words += (words.empty() ? "" : " ") + word;
	}
}

std::string subcommands_of(const std::string &group)
{
	std::string names;
	for (const command &c : all_commands())
		if (c.info->group && group == c.info->group)
			names += (names.empty() ? "" : " ") + std::string(c.info->name);
	return names;
}

int completion(const std::string &template_path, const std::string &out_path)
{
	std::string text;
	if (!read_text(template_path, text)) {
		std::fprintf(stderr, "bootwright_docgen: cannot read %s\n", template_path.c_str());
		return 1;
	}
	std::string arms, subcommands, words;
	for (const command &c : all_commands())
		arms += options_arm(*c.info);
	std::vector<std::string> groups;
	groups_and_words(groups, words);
	for (const std::string &g : groups)
		subcommands += "\t\t[" + g + "]=\"" + subcommands_of(g) + "\"\n";
	if (!fill(text, "@OPTIONS@", arms) || !fill(text, "@SUBCOMMANDS@", subcommands) ||
	    !fill(text, "@COMMANDS@", words)) {
		std::fprintf(stderr, "bootwright_docgen: %s lacks a mark to fill\n",
			     template_path.c_str());
		return 1;
	}
	return write_text(out_path, text) ? 0 : 1;
}

// The synopsis paragraphs of the commands of `group`.
std::string group_synopsis(const std::string &group)
{
	std::string text;
	for (const command &c : all_commands())
		if (c.info->group && group == c.info->group)
			text += scd_synopsis(*c.info);
	return text;
}

// Replaces what the SYNOPSIS section of `page` holds.
bool replace_synopsis(std::string &page, const std::string &synopsis)
{
	const std::string heading = "# SYNOPSIS\n";
	const size_t start = page.find(heading);
	if (start == std::string::npos)
		return false;
	const size_t body = start + heading.size();
	const size_t end = page.find("\n# ", body);
	if (end == std::string::npos)
		return false;
	page.replace(body, end + 1 - body, "\n" + synopsis);
	return true;
}

int man(const std::string &source, const std::string &out_path, const std::string &group)
{
	std::string page;
	if (!read_text(source, page)) {
		std::fprintf(stderr, "bootwright_docgen: cannot read %s\n", source.c_str());
		return 1;
	}
	if (!group.empty() && !replace_synopsis(page, group_synopsis(group))) {
		std::fprintf(stderr, "bootwright_docgen: %s has no SYNOPSIS section\n",
			     source.c_str());
		return 1;
	}
	return write_text(out_path, page) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	const std::vector<std::string> args(argv + 1, argv + argc);
	if (args.size() == 3 && args[0] == "completion")
		return completion(args[1], args[2]);
	if ((args.size() == 3 || args.size() == 4) && args[0] == "man")
		return man(args[1], args[2], args.size() == 4 ? args[3] : "");
	std::fprintf(stderr, "usage: bootwright_docgen completion TEMPLATE OUT\n"
			     "       bootwright_docgen man SOURCE.scd OUT.scd [GROUP]\n");
	return 2;
}
