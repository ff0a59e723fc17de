// bootwright: builds, signs, verifies and inspects boot images.
#include "args.h"
#include "commands.h"

#include <cstring>

namespace {

using namespace bw::tool;

// Help lists the rows in this order. A null group marks a command of one word, such as `types`;
// the others need both words to match.
constexpr command commands[] = {
	{"fit", "check", fit_check_command, "check that a file is a usable FIT"},
	{"fit", "sign", fit_sign_command,
	 "sign the images and configurations of a FIT, publishing the keys"},
	{"fit", "verify", fit_verify_command,
	 "verify the required signatures of a FIT against a control tree"},
	{"fit", "encrypt", fit_encrypt_command,
	 "encipher the images of a FIT that have a cipher node, publishing the keys"},
	{"fit", "decrypt", fit_decrypt_command, "write the deciphered data of one image of a FIT"},
	{"sfp", "create", sfp_create_command, "make a SoC FPGA preloader image of a program"},
	{"sfp", "list", sfp_list_command, "list the header of a SoC FPGA preloader image"},
	{"sfp", "check", sfp_check_command, "check that a file is a sane SoC FPGA preloader image"},
	{nullptr, "types", types_command, "list the image types this tool knows"},
};

void print_help()
{
	say("usage: bootwright <command> [options] [arguments]\n\n"
	    "commands:\n");
	for (const command &c : commands) {
		// Group and name are joined first so that `%-14s` pads them as one column: `fit verify`
		// has 10 characters and gets 4 spaces of padding.
		std::string name = c.group ? std::string(c.group) + " " + c.name : c.name;
		say("  %-14s %s\n", name.c_str(), c.summary);
	}
	say("\n'bootwright <command> --help' describes a command.\n"
	    "Exit status: 0 success, 1 a check or verification failed,\n"
	    "2 bad usage or unreadable input.\n");
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	// The help is the same as for `--help`, but a missing command counts as bad usage, so the exit
	// status differs.
	if (args.empty()) {
		print_help();
		return exit_usage;
	}
	if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
		print_help();
		return exit_ok;
	}
	if (args[0] == "--version") {
		say("bootwright %s\n", BOOTWRIGHT_VERSION);
		return exit_ok;
	}
	for (const command &c : commands) {
		if (!c.group && args[0] == c.name)
			return c.run({args.begin() + 1, args.end()});
		// The size test must come before `args[1]` is read: `fit` alone has no second word,
		// matches no row and ends as an unknown command.
		if (c.group && args[0] == c.group && args.size() > 1 && args[1] == c.name)
			return c.run({args.begin() + 2, args.end()});
	}
	// The second word is quoted only when it does not look like an option: `fit foo` is reported
	// whole, `foo --help` as `foo`.
	const std::string what = args.size() > 1 && args[1].compare(0, 1, "-") != 0
					 ? args[0] + " " + args[1]
					 : args[0];
	complain("unknown command '%s' (see 'bootwright --help')\n", what.c_str());
	return exit_usage;
}
