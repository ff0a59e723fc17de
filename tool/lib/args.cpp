// SPDX-License-Identifier: BSD-2-Clause
#include "args.h"
#include "usage.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bw::tool {
namespace {

// One-letter spellings of long options, taken by every command that has the
// long one.
struct short_option {
	// A plain character matched against the second byte of a word, so a spelling is exactly one
	// letter after one dash.
	char letter;
	const char *name;
};
constexpr short_option short_options[] = {
	{'o', "output"},
};

// An option as it was given.
struct given {
	// Points into the command's own option table, not to a copy, so the table must outlive the
	// scan.
	const option *opt;
	std::string value;
	// Filled in by check_values for number options; stays 0 for the other kinds, whose store
	// ignores it.
	uint64_t number = 0;
};

// The command line read against the tables, before its rules are checked.
struct scanned {
	// Kept in command-line order with repeats included: bind stores them in this order, which is
	// what makes the last value of a repeated option count.
	std::vector<given> options;
	std::vector<std::string> operands;
	bool help = false;
	verbosity level = verbosity::normal; // -q and -v, the last one given
};

std::string dashed(const char *name)
{
	return std::string("--") + name;
}

const option *find_option(const command_info &info, const std::string &name)
{
	for (const option &o : info.options)
		if (name == o.name)
			return &o;
	return nullptr;
}

// The long option that `-letter` stands for in this command, or null.
const option *find_short(const command_info &info, char letter)
{
	// A letter that is listed here but whose long option this command lacks also ends in null, so
	// it is reported as unknown.
	for (const short_option &s : short_options)
		if (s.letter == letter)
			return find_option(info, s.name);
	return nullptr;
}

// Edits (insertions, deletions, substitutions) from `a` to `b`.
size_t distance(const std::string &a, const std::string &b)
{
	// One row of the edit table is enough: after round i, row[j] is the distance from the first i
	// characters of `a` to the first j of `b`. Row 0 is j, the insertions that build the prefix
	// from nothing.
	std::vector<size_t> row(b.size() + 1);
	for (size_t j = 0; j <= b.size(); j++)
		row[j] = j;
	for (size_t i = 1; i <= a.size(); i++) {
		// The value up and to the left, saved before it is overwritten; a substitution, or a match
		// at no cost, continues from it.
		size_t diagonal = row[0];
		row[0] = i;
		for (size_t j = 1; j <= b.size(); j++) {
			const size_t up = row[j];
			row[j] = std::min({row[j] + 1, row[j - 1] + 1,
					   diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
			diagonal = up;
		}
	}
	return row[b.size()];
}

// The option that `name` most likely misspells: one a typo or two away, or
// the only one it begins.
const option *nearest_option(const command_info &info, const std::string &name)
{
	// Short names get one edit only, since two would turn a three-letter word into nearly
	// anything.
	const size_t most = name.size() >= 6 ? 2 : 1;
	const option *best = nullptr, *prefix_of = nullptr;
	// One past the limit, so that the strict comparison below admits distances up to `most`; on a
	// tie the earlier option in the table stays.
	size_t best_distance = most + 1;
	int prefixes = 0;
	for (const option &o : info.options) {
		const size_t d = distance(name, o.name);
		if (d < best_distance) {
			best = &o;
			best_distance = d;
		}
		// An empty name, as in "--=x", begins every option and would say nothing.
		if (!name.empty() && std::strncmp(o.name, name.c_str(), name.size()) == 0) {
			prefix_of = &o;
			prefixes++;
		}
	}
	// A close spelling beats a prefix. "out" is three edits from "output", too many for its
	// length, but is still suggested when no other option begins with it and none is within one
	// edit.
	return best ? best : prefixes == 1 ? prefix_of : nullptr;
}

std::string unknown_long(const command_info &info, const std::string &name)
{
	std::string text = "unknown option '--" + name + "'";
	if (const option *o = nearest_option(info, name))
		text += " (did you mean '--" + std::string(o->name) + "'?)";
	return text;
}

// Reads `args[i]`, an option: into `out`, or the mistake it makes.
std::string scan_option(const command_info &info, const std::vector<std::string> &args, size_t &i,
			scanned &out)
{
	// scan passes only words of at least two characters that begin with '-', so arg[1] exists.
	const std::string &arg = args[i];
	std::string name;
	std::optional<std::string> inline_value;
	const option *o = nullptr;
	if (arg[1] != '-') {
		// -o VALUE or -oVALUE
		o = find_short(info, arg[1]);
		if (!o)
			return std::string("unknown option '-") + arg[1] + "'";
		name = o->name;
		if (arg.size() > 2 && o->type == value_type::flag)
			return std::string("option '-") + arg[1] + "' takes no value";
		// Everything after the letter is the value, an equals sign included: -o=x gives "=x".
		// Letters are not bundled.
		if (arg.size() > 2)
			inline_value = arg.substr(2);
	} else {
		name = arg.substr(2);
		// Only the first '=' splits: --output=a=b has the value "a=b". With --output= the value is
		// empty but present, so the next word is not consumed.
		if (const size_t eq = name.find('='); eq != std::string::npos) {
			inline_value = name.substr(eq + 1);
			name.resize(eq);
		}
		o = find_option(info, name);
		if (!o)
			return unknown_long(info, name);
	}
	if (o->type == value_type::flag) {
		if (inline_value)
			return "option '--" + name + "' takes no value";
		out.options.push_back({o, ""});
		return {};
	}
	if (!inline_value && i + 1 >= args.size())
		return "option '--" + name + "' needs a value";
	// The next word is taken whatever it looks like, even with a leading dash. Advancing the
	// caller's index keeps scan from reading that word again.
	out.options.push_back({o, inline_value ? *inline_value : args[++i]});
	return {};
}

// Sorts the words of the command line into options and operands: the first
// mistake, or nothing.
std::string scan(const command_info &info, const std::vector<std::string> &args, scanned &out)
{
	// Set by the first "--", which is itself dropped; every later word is an operand, a second
	// "--" included.
	bool options_done = false;
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &arg = args[i];
		// A lone "-" is a file name to the commands that take one.
		if (options_done || arg.size() < 2 || arg[0] != '-') {
			out.operands.push_back(arg);
		} else if (arg == "--") {
			options_done = true;
		} else if (arg == "--help" || arg == "-h") {
			// The scan goes on after this, so a mistake in a later word is still reported instead
			// of the help.
			out.help = true;
		} else if (arg == "--quiet" || arg == "-q") {
			out.level = verbosity::quiet;
		} else if (arg == "--verbose" || arg == "-v") {
			out.level = verbosity::verbose;
		} else if (std::string error = scan_option(info, args, i, out); !error.empty()) {
			return error;
		}
	}
	return {};
}

size_t times_given(const scanned &s, const char *name)
{
	return size_t(std::count_if(s.options.begin(), s.options.end(), [&](const given &g) {
		return std::strcmp(g.opt->name, name) == 0;
	}));
}

const given *first_given(const scanned &s, const char *name)
{
	for (const given &g : s.options)
		if (std::strcmp(g.opt->name, name) == 0)
			return &g;
	return nullptr;
}

std::string check_once(const scanned &s)
{
	// Counted by long name: -o a --output b is two of the same option, because scan_option
	// resolves both to one table entry.
	for (const given &g : s.options)
		if (g.opt->single && times_given(s, g.opt->name) > 1)
			return dashed(g.opt->name) + " may be given only once";
	return {};
}

// "conf or image", "one of a, b, c".
std::string choices_text(const char *list)
{
	std::vector<std::string> words;
	for (const char *p = list; *p;) {
		const size_t n = std::strcspn(p, "|");
		words.emplace_back(p, n);
		// Steps over the separator but not over the terminator. For "conf|image", n is 4 and p
		// moves 5 to "image"; then n is 5 and p stops on the null.
		p += n + (p[n] ? 1 : 0);
	}
	if (words.size() == 2)
		return words[0] + " or " + words[1];
	std::string text = "one of ";
	for (size_t i = 0; i < words.size(); i++)
		text += (i ? ", " : "") + words[i];
	return text;
}

bool is_choice(const char *list, const std::string &value)
{
	for (const char *p = list; *p;) {
		const size_t n = std::strcspn(p, "|");
		// The lengths must agree as well, or "con" would pass for "conf".
		if (value.size() == n && value.compare(0, n, p, n) == 0)
			return true;
		p += n + (p[n] ? 1 : 0);
	}
	return false;
}

// Decimal, 0x hexadecimal or 0 octal, no sign, no more than `max`.
bool read_number(const std::string &text, uint64_t max, uint64_t &value)
{
	if (text.empty() || text[0] == '-' || text[0] == '+')
		return false;
	// strtoull reports overflow through errno and leaves it alone on success, so an old error
	// would otherwise refuse a good number.
	errno = 0;
	char *end = nullptr;
	value = std::strtoull(text.c_str(), &end, 0);
	// The whole text must be used up: "12k" stops at the k, and "08" stops at the 8 because the
	// leading 0 means octal. `value` is written even when the result is false.
	return errno == 0 && end && *end == '\0' && value <= max;
}

std::string check_values(scanned &s)
{
	// Besides checking, this leaves the parsed number in each entry for bind to store, so it has
	// to run before bind.
	for (given &g : s.options) {
		const option &o = *g.opt;
		if (o.checked && !is_choice(o.choice_list, g.value))
			return dashed(o.name) + " must be " + choices_text(o.choice_list) +
			       ", not '" + g.value + "'";
		if (o.type == value_type::number && !read_number(g.value, o.number_max, g.number))
			return dashed(o.name) + " needs " + o.number_rule + ", not '" + g.value +
			       "'";
	}
	return {};
}

// Options of two forms that share none exclude each other.
std::string check_forms(const scanned &s)
{
	for (size_t i = 0; i < s.options.size(); i++)
		for (size_t j = 0; j < i; j++) {
			const option &a = *s.options[j].opt, &b = *s.options[i].opt;
			// Forms 1 and 2 share no bit and conflict; 3 and 2 share bit 2 and go together. An
			// option with forms 0 conflicts with nothing.
			if (a.forms && b.forms && !(a.forms & b.forms))
				return dashed(b.name) + " does not go with " + dashed(a.name);
		}
	return {};
}

std::string check_needs(const scanned &s)
{
	// Only presence counts: the needed option may come before or after this one.
	for (const given &g : s.options)
		if (g.opt->needed && !first_given(s, g.opt->needed))
			return dashed(g.opt->name) + " needs " + dashed(g.opt->needed);
	return {};
}

// The forms that every option given belongs to.
unsigned forms_in_use(const command_info &info, const scanned &s)
{
	// All bits set means that nothing has narrowed the choice yet; options of forms 3 and 2 leave
	// 2.
	unsigned forms = ~0u;
	for (const given &g : s.options)
		if (g.opt->forms)
			forms &= g.opt->forms;
	// With nothing to choose a form by, the first is the one meant.
	for (const option &o : info.options)
		if (o.forms && forms == ~0u)
			forms = 1;
	// Still all ones only when no option in the table has forms.
	return forms;
}

bool in_use(const option &o, unsigned forms)
{
	return o.forms == 0 || (o.forms & forms) != 0;
}

std::string check_alternatives(const command_info &info, const scanned &s, unsigned forms)
{
	for (const option &o : info.options) {
		if (!o.alternative || !in_use(o, forms))
			continue;
		// Each member in use gathers its whole group anew, from the full table and in table order,
		// so messages do not depend on the order on the command line.
		std::vector<const option *> group, chosen;
		for (const option &other : info.options)
			if (other.alternative &&
			    std::strcmp(other.alternative, o.alternative) == 0) {
				group.push_back(&other);
				if (first_given(s, other.name))
					chosen.push_back(&other);
			}
		if (chosen.size() > 1)
			return dashed(chosen[0]->name) + " and " + dashed(chosen[1]->name) +
			       " do not go together";
		// One required member makes the group required, and any member then satisfies it. That is
		// why check_required passes over options that have an alternative.
		const bool required = std::any_of(group.begin(), group.end(),
						  [](const option *g) { return g->must; });
		if (chosen.empty() && required) {
			std::string names;
			for (size_t i = 0; i < group.size(); i++)
				names += (i ? " or " : "") + dashed(group[i]->name);
			return command_name(info) + " needs " + names;
		}
	}
	return {};
}

std::string check_required(const command_info &info, const scanned &s, unsigned forms)
{
	for (const option &o : info.options)
		if (o.must && !o.alternative && in_use(o, forms) && !first_given(s, o.name))
			return command_name(info) + " needs " + dashed(o.name);
	return {};
}

// "one FIT", "PROGRAM and OUTPUT", "no arguments".
std::string operands_text(const command_info &info)
{
	if (info.operands.empty())
		return "no arguments";
	if (info.operands.size() == 1)
		return std::string("one ") + info.operands[0].name;
	std::string text;
	// Three names read "A, B and C": nothing before the first, " and " before the last, a comma
	// before those between.
	for (size_t i = 0; i < info.operands.size(); i++)
		text += (i == 0                          ? ""
			 : i + 1 == info.operands.size() ? " and "
							 : ", ") +
			std::string(info.operands[i].name);
	return text;
}

std::string check_operands(const command_info &info, const scanned &s)
{
	// bind relies on this equality when it indexes both lists together.
	if (s.operands.size() == info.operands.size())
		return {};
	return command_name(info) + " takes " + operands_text(info) + ", got " +
	       (s.operands.empty() ? "none" : std::to_string(s.operands.size()));
}

// The first rule that the command line breaks, or nothing.
std::string check_rules(const command_info &info, scanned &s)
{
	// All four checks run before the loop looks at any result; their order in the list decides
	// which mistake is reported.
	for (std::string error : {check_once(s), check_values(s), check_forms(s), check_needs(s)})
		if (!error.empty())
			return error;
	// Worked out only after check_forms has passed: two options without a common bit would leave 0
	// here, and every option tied to a form would drop out of the checks below.
	const unsigned forms = forms_in_use(info, s);
	for (std::string error : {check_alternatives(info, s, forms),
				  check_required(info, s, forms), check_operands(info, s)})
		if (!error.empty())
			return error;
	return {};
}

void bind(const command_info &info, const scanned &s, void *bound)
{
	// Call only after check_rules found nothing. `bound` must be the struct that the tables were
	// declared for, since each store casts the bare pointer back to that type.
	for (const given &g : s.options)
		g.opt->store(bound, g.value, g.number);
	for (size_t i = 0; i < info.operands.size(); i++)
		info.operands[i].store(bound, s.operands[i], 0);
}

void report(const command_info &info, const std::string &error)
{
	// The message goes in as an argument, not as the format, because it can quote the user's words
	// and those may contain '%'.
	complain("%s\n%s", error.c_str(), synopsis(info).c_str());
}

} // namespace

char short_letter(const char *long_name)
{
	for (const short_option &s : short_options)
		if (std::strcmp(s.name, long_name) == 0)
			return s.letter;
	return 0;
}

std::optional<int> parse_into(const command_info &info, const std::vector<std::string> &args,
			      void *bound)
{
	scanned s;
	if (const std::string error = scan(info, args, s); !error.empty()) {
		report(info, error);
		return exit_usage;
	}
	// Comes before the rules, so --help works without the required options and operands.
	if (s.help) {
		say("%s", help_text(info).c_str());
		return exit_ok;
	}
	if (const std::string error = check_rules(info, s); !error.empty()) {
		report(info, error);
		return exit_usage;
	}
	// The command's struct and the verbosity are touched only once every check has passed; a
	// return with an exit status leaves both as they were.
	bind(info, s, bound);
	set_verbosity(s.level);
	return std::nullopt;
}

std::optional<std::string> command_line_mistake(const command_info &info,
						const std::vector<std::string> &args)
{
	scanned s;
	std::string error = scan(info, args, s);
	// The rules are checked only on a complete scan; after a mistake `s` holds just the words
	// before it.
	if (error.empty())
		error = check_rules(info, s);
	return error.empty() ? std::nullopt : std::optional(error);
}

int usage_error(const command_info &info, const char *fmt, ...)
{
	// A longer message is cut to 1023 bytes; vsnprintf still terminates it.
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	report(info, text);
	return exit_usage;
}

} // namespace bw::tool
