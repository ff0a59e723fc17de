// SPDX-License-Identifier: BSD-2-Clause
// bootwright: builds, signs, verifies and inspects boot images.
#include "args.h"
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace bw::tool;

// The command list of `bootwright --help`, or of one group's.
std::string command_list(const char *group)
{
	std::string text =
		group ? std::string("usage: bootwright ") + group +
				" <command> [options] [arguments]\n\n" + group + " commands:\n"
		      : "usage: bootwright <command> [options] [arguments]\n\ncommands:\n";
	for (const command &c : all_commands()) {
		const command_info &info = *c.info;
		if (group && (!info.group || std::strcmp(info.group, group) != 0))
			continue;
		char line[160];
		std::snprintf(line, sizeof line, "  %-14s %s\n", command_name(info).c_str(),
			      info.summary);
		text += line;
	}
	text += std::string("\n'bootwright ") + (group ? group : "") + (group ? " " : "") +
		"<command> --help' describes a command.\n"
		"Exit status: 0 success, 1 a check or verification failed,\n"
		"2 bad usage or unreadable input.\n";
	return text;
}

bool is_group(const std::string &name)
{
	for (const command &c : all_commands())
		if (c.info->group && name == c.info->group)
			return true;
	return false;
}

bool is_help(const std::string &arg)
{
	return arg == "--help" || arg == "-h" || arg == "help";
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	// `help fit`, `help fit sign` and `fit help sign` as git and apt take
	// them: the help of what follows.
	if (args.size() > 1 && args[0] == "help") {
		args.erase(args.begin());
		args.push_back("--help");
	} else if (args.size() > 2 && is_group(args[0]) && args[1] == "help") {
		args.erase(args.begin() + 1);
		args.push_back("--help");
	}
	// With no command the list is the answer to a usage error: it goes to
	// standard error; asked for, it goes to standard output.
	if (args.empty()) {
		complain("%s", command_list(nullptr).c_str());
		return exit_usage;
	}
	if (is_help(args[0])) {
		say("%s", command_list(nullptr).c_str());
		return exit_ok;
	}
	if (args[0] == "--version") {
		say("bootwright %s\n", BOOTWRIGHT_VERSION);
		return exit_ok;
	}
	const bool grouped = is_group(args[0]);
	const char *group = grouped ? args[0].c_str() : nullptr;
	if (grouped && args.size() == 1) {
		complain("%s", command_list(group).c_str());
		return exit_usage;
	}
	if (grouped && is_help(args[1])) {
		say("%s", command_list(group).c_str());
		return exit_ok;
	}
	for (const command &c : all_commands()) {
		const command_info &info = *c.info;
		if (!info.group && args[0] == info.name)
			return c.run({args.begin() + 1, args.end()});
		if (info.group && grouped && args[0] == info.group && args[1] == info.name)
			return c.run({args.begin() + 2, args.end()});
	}
	const std::string &word = grouped ? args[1] : args[0];
	if (word.size() > 1 && word[0] == '-') {
		complain("unknown option '%s'\n%s", word.c_str(), command_list(group).c_str());
		return exit_usage;
	}
	const std::string what = grouped ? args[0] + " " + word : word;
	complain("unknown command '%s' (see 'bootwright %s--help')\n", what.c_str(),
		 grouped ? (args[0] + " ").c_str() : "");
	return exit_usage;
}
