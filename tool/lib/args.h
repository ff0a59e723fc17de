/* SPDX-License-Identifier: BSD-2-Clause */
// The command line of the subcommands, declared once per command: a table of
// options, each bound to a variable of the command's own argument struct,
// from which come the parsing, the rules a command line must keep, the
// usage text, --help, the bash completion and the manual's synopsis.
//
//   struct sign_args {
//       std::optional<std::string> key_dir, keys;
//       bool json = false;
//       std::string fit;
//   };
//   constexpr option sign_options[] = {
//       opt<&sign_args::key_dir>("key-dir", "DIR").dir().required()
//           .help("the directory of the keys"),
//       opt<&sign_args::keys>("keys", "CONTROL.dtb").file()
//           .help("the control tree the public keys go into"),
//       opt<&sign_args::json>("json").help("print one JSON document"),
//   };
//   constexpr option sign_operands[] = {
//       operand<&sign_args::fit>("FIT").help("the FIT to sign"),
//   };
//
// The type of the variable gives the kind of option: bool a flag,
// std::optional<std::string> a value (the last one given counts),
// std::vector<std::string> a value given any number of times, and
// std::optional<uint64_t> a number.
#ifndef BOOTWRIGHT_TOOL_ARGS_H
#define BOOTWRIGHT_TOOL_ARGS_H

#include "console.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace bw::tool {

enum exit_code { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

enum class value_type { flag, text, list, number };

// What bash completion offers as the value of an option.
enum class completes { nothing, file, dir };

struct option {
private:
	// Defined before the builders that call it: clang evaluates them in
	// the tables before it reaches a later definition.
	template <typename T>
	constexpr option with(T option::*field, T value) const
	{
		option o = *this;
		o.*field = value;
		return o;
	}

public:
	const char *name = nullptr; // without "--"; an operand's name in the synopsis
	value_type type = value_type::flag;
	const char *metavar = nullptr;     // the value in the synopsis; null: the choices
	const char *choice_list = nullptr; // "conf|image": what completion offers
	bool checked = false;              // only the choices are taken
	completes values = completes::nothing;
	bool must = false;                 // required
	bool single = false;               // may not be given twice
	const char *alternative = nullptr; // options naming one alternative exclude each other
	const char *needed = nullptr;      // taken only with this option
	bool nested = false;               // shown within the brackets of `needed`
	unsigned forms = 0;                // the synopsis lines it belongs to (bits); 0: all
	const char *number_rule = "a number";
	uint64_t number_max = UINT64_MAX;
	const char *description = nullptr; // its line in --help
	void (*store)(void *args, const std::string &text, uint64_t number) = nullptr;

	constexpr option file() const
	{
		return with(&option::values, completes::file);
	}
	constexpr option dir() const
	{
		return with(&option::values, completes::dir);
	}
	constexpr option required() const
	{
		return with(&option::must, true);
	}
	constexpr option once() const
	{
		return with(&option::single, true);
	}
	// Values that completion offers (and the synopsis shows when there is
	// no metavar); others are taken too.
	constexpr option choices(const char *list) const
	{
		return with(&option::choice_list, list);
	}
	// The only values taken.
	constexpr option one_of(const char *list) const
	{
		return choices(list).with(&option::checked, true);
	}
	// One of a set of options that exclude each other; when they are
	// required, exactly one of them must be given.
	constexpr option alt(const char *group) const
	{
		return with(&option::alternative, group);
	}
	constexpr option needs(const char *other) const
	{
		return with(&option::needed, other);
	}
	// Needs `other` and is shown within its brackets: [--external [--align N]].
	constexpr option inside(const char *other) const
	{
		return needs(other).with(&option::nested, true);
	}
	// The synopsis lines (forms of the command) it belongs to, as bits:
	// options of two forms that share no bit exclude each other.
	constexpr option form(unsigned bits) const
	{
		return with(&option::forms, bits);
	}
	// A number: `rule` says what it must be ("a 32-bit address"), `max`
	// is the largest taken.
	constexpr option rule(const char *text, uint64_t max = UINT64_MAX) const
	{
		return with(&option::number_rule, text).with(&option::number_max, max);
	}
	// What --help says of it: one short line, lower-case, no final period.
	constexpr option help(const char *text) const
	{
		return with(&option::description, text);
	}
};

// Unnamed: each source that declares a table gets its own copies. The
// argument structs live in unnamed namespaces too, and two commands may
// name theirs alike; instantiations keyed by their members must not be
// merged across sources (GCC 12 emits them as weak symbols otherwise).
namespace {
namespace detail {

template <typename>
struct member_traits;
template <typename C, typename T>
struct member_traits<T C::*> {
	using owner = C;
	using type = T;
};

template <typename T>
constexpr value_type type_of()
{
	if constexpr (std::is_same_v<T, bool>)
		return value_type::flag;
	else if constexpr (std::is_same_v<T, std::vector<std::string>>)
		return value_type::list;
	else if constexpr (std::is_same_v<T, std::optional<uint64_t>>)
		return value_type::number;
	else
		return value_type::text;
}

template <auto member>
void store(void *args, const std::string &text, uint64_t number)
{
	using traits = member_traits<decltype(member)>;
	using T = typename traits::type;
	T &to = static_cast<typename traits::owner *>(args)->*member;
	if constexpr (std::is_same_v<T, bool>)
		to = true;
	else if constexpr (std::is_same_v<T, std::vector<std::string>>)
		to.push_back(text);
	else if constexpr (std::is_same_v<T, std::optional<uint64_t>>)
		to = number;
	else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
			   std::is_same_v<T, std::string>)
		to = text;
	else
		static_assert(!sizeof(T), "an option binds to bool, std::optional<std::string>, "
					  "std::vector<std::string> or std::optional<uint64_t>");
}

} // namespace detail

// The option --`name`, bound to `member` of the command's argument struct.
template <auto member>
constexpr option opt(const char *name, const char *metavar = nullptr)
{
	option o;
	o.name = name;
	o.type = detail::type_of<typename detail::member_traits<decltype(member)>::type>();
	o.metavar = metavar;
	o.store = detail::store<member>;
	return o;
}

// The next operand (a std::string member), shown as `name`.
template <auto member>
constexpr option operand(const char *name)
{
	return opt<member>(name).required();
}

} // namespace

struct command_info {
	const char *group; // "fit", "key", "sfp", or null for a top-level command
	const char *name;
	const char *summary; // its line in `bootwright --help`
	std::span<const option> options;
	std::span<const option> operands; // every one required
	const char *details;              // what --help says after the synopsis
	// Whole command lines, one a line, that --help shows last; each keeps
	// the rules of the tables.
	const char *examples;
};

// The letter that stands for --`long_name` in every command that has it
// (-o for --output), or 0.
char short_letter(const char *long_name);

// "fit sign", or "types".
std::string command_name(const command_info &info);

// Parses `args` into `bound` (the struct the tables bind to). Returns the exit
// status when the command is done already: 0 after --help (or -h) printed
// the help, 2 after a mistake was named with the short usage. Nothing when
// the command goes on with its variables set.
std::optional<int> parse_into(const command_info &info, const std::vector<std::string> &args,
			      void *bound);

// The mistake that `args` makes under the rules of the tables, as a
// command line would be told of it, or nothing when it keeps them. Nothing
// is printed or bound; --help is no exception to the rules here.
std::optional<std::string> command_line_mistake(const command_info &info,
						const std::vector<std::string> &args);

template <typename Args>
std::optional<int> parse_command(const command_info &info, const std::vector<std::string> &args,
				 Args &bound)
{
	return parse_into(info, args, &bound);
}

// A mistake that the command itself found in its arguments: the message
// with the short usage after it, on standard error. Returns exit_usage.
int usage_error(const command_info &info, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

} // namespace bw::tool

#endif
