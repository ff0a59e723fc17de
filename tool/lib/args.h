// Command-line parsing for the subcommands: long options, each with or
// without a value, then positional arguments.
#ifndef BOOTWRIGHT_TOOL_ARGS_H
#define BOOTWRIGHT_TOOL_ARGS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bw::tool {

enum exit_code { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

struct option_spec {
	const char *name; // without the leading "--"
	bool takes_value;
};

struct parsed_args {
	std::map<std::string, std::string> options; // flags map to ""; the last one given
	std::map<std::string, std::vector<std::string>> repeated; // every value, in order
	std::vector<std::string> positional;
	bool help = false;

	bool has(const std::string &name) const
	{
		return options.count(name) != 0;
	}
	std::optional<std::string> get(const std::string &name) const;
	// Every value of an option that may be given more than once.
	std::vector<std::string> get_all(const std::string &name) const;
};

// Parses `args` against `specs`: --name VALUE, --name=VALUE, -h for --help,
// -o for --output where the command has it, "--" ends the options. On error
// prints the reason with `usage` on standard error and returns nothing.
std::optional<parsed_args> parse_args(const std::vector<std::string> &args,
				      const std::vector<option_spec> &specs, const char *usage);

// Messages of the tool itself: one helper per stream.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace bw::tool

#endif
