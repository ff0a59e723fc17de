// bootwright: builds, signs, verifies and inspects boot images.
#include "args.h"
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace bw::tool;

constexpr command commands[] = {
	{"fit", "create", fit_create_command,
	 "make a FIT from a kernel, device trees and more, or from an image-tree source"},
	{"fit", "extract", fit_extract_command, "write the data of one image of a FIT"},
	{"fit", "check", fit_check_command, "check that a file is a usable FIT"},
	{"fit", "sign", fit_sign_command,
	 "sign the images and configurations of a FIT, publishing the keys"},
	{"fit", "verify", fit_verify_command,
	 "verify the required signatures of a FIT against a control tree"},
	{"fit", "encrypt", fit_encrypt_command,
	 "encipher the images of a FIT that have a cipher node, publishing the keys"},
	{"fit", "decrypt", fit_decrypt_command, "write the deciphered data of one image of a FIT"},
	{"fit", "list", fit_list_command,
	 "list the images and configurations of a FIT and the bytes each signature covers"},
	{"key", "new", key_new_command, "make a private key"},
	{"key", "add", key_add_command, "publish a public key into a control tree"},
	{"key", "list", key_list_command, "list the keys of a control tree"},
	{"key", "export", key_export_command, "write the public key of a control-tree node as PEM"},
	{"sfp", "create", sfp_create_command, "make a SoC FPGA preloader image of a program"},
	{"sfp", "list", sfp_list_command, "list the header of a SoC FPGA preloader image"},
	{"sfp", "check", sfp_check_command, "check that a file is a sane SoC FPGA preloader image"},
	{nullptr, "types", types_command, "list the image types this tool knows"},
};

// The command list of `bootwright --help`, or of one group's.
std::string command_list(const char *group)
{
	std::string text =
		group ? std::string("usage: bootwright ") + group +
				" <command> [options] [arguments]\n\n" + group + " commands:\n"
		      : "usage: bootwright <command> [options] [arguments]\n\ncommands:\n";
	for (const command &c : commands) {
		if (group && (!c.group || std::strcmp(c.group, group) != 0))
			continue;
		const std::string name = c.group ? std::string(c.group) + " " + c.name : c.name;
		char line[160];
		std::snprintf(line, sizeof line, "  %-14s %s\n", name.c_str(), c.summary);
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
	for (const command &c : commands)
		if (c.group && name == c.group)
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
	for (const command &c : commands) {
		if (!c.group && args[0] == c.name)
			return c.run({args.begin() + 1, args.end()});
		if (c.group && grouped && args[0] == c.group && args[1] == c.name)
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
