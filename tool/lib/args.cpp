#include "args.h"

#include <cstdarg>
#include <cstdio>

namespace bw::tool {

std::optional<std::string> parsed_args::get(const std::string &name) const
{
	auto it = options.find(name);
	if (it == options.end())
		return std::nullopt;
	return it->second;
}

std::vector<std::string> parsed_args::get_all(const std::string &name) const
{
	auto it = repeated.find(name);
	return it == repeated.end() ? std::vector<std::string>{} : it->second;
}

namespace {

// One-letter spellings of long options, taken by every command that has the
// long one.
struct short_option {
	char letter;
	const char *name;
};
constexpr short_option short_options[] = {
	{'o', "output"},
};

const option_spec *find_spec(const std::vector<option_spec> &specs, const std::string &name)
{
	for (const option_spec &s : specs)
		if (name == s.name)
			return &s;
	return nullptr;
}

// The long option that `-letter` stands for in this command, or null.
const option_spec *find_short(const std::vector<option_spec> &specs, char letter)
{
	for (const short_option &s : short_options)
		if (s.letter == letter)
			return find_spec(specs, s.name);
	return nullptr;
}

} // namespace

std::optional<parsed_args> parse_args(const std::vector<std::string> &args,
				      const std::vector<option_spec> &specs, const char *usage)
{
	parsed_args result;
	bool options_done = false;
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &arg = args[i];
		// A lone "-" is a file name to the commands that take one.
		if (options_done || arg.size() < 2 || arg[0] != '-') {
			result.positional.push_back(arg);
			continue;
		}
		if (arg == "--") {
			options_done = true;
			continue;
		}
		if (arg == "--help" || arg == "-h") {
			result.help = true;
			continue;
		}
		std::string name;
		std::optional<std::string> inline_value;
		const option_spec *spec = nullptr;
		if (arg[1] != '-') {
			// -o VALUE or -oVALUE
			spec = find_short(specs, arg[1]);
			if (!spec) {
				complain("unknown option '-%c'\n%s", arg[1], usage);
				return std::nullopt;
			}
			name = spec->name;
			if (arg.size() > 2) {
				if (!spec->takes_value) {
					complain("option '-%c' takes no value\n%s", arg[1], usage);
					return std::nullopt;
				}
				inline_value = arg.substr(2);
			}
		} else {
			name = arg.substr(2);
			if (const size_t eq = name.find('='); eq != std::string::npos) {
				inline_value = name.substr(eq + 1);
				name.resize(eq);
			}
			spec = find_spec(specs, name);
			if (!spec) {
				complain("unknown option '--%s'\n%s", name.c_str(), usage);
				return std::nullopt;
			}
		}
		if (!spec->takes_value) {
			if (inline_value) {
				complain("option '--%s' takes no value\n%s", name.c_str(), usage);
				return std::nullopt;
			}
			result.options[name] = "";
			continue;
		}
		if (!inline_value) {
			if (i + 1 >= args.size()) {
				complain("option '--%s' needs a value\n%s", name.c_str(), usage);
				return std::nullopt;
			}
			inline_value = args[++i];
		}
		result.options[name] = *inline_value;
		result.repeated[name].push_back(*inline_value);
	}
	return result;
}

void say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vprintf(fmt, ap);
	va_end(ap);
}

void complain(const char *fmt, ...)
{
	std::fflush(stdout); // keep the order of the two streams on a terminal
	va_list ap;
	va_start(ap, fmt);
	std::fputs("bootwright: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
}

} // namespace bw::tool
