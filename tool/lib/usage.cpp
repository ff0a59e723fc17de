// SPDX-License-Identifier: BSD-2-Clause
#include "usage.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace bw::tool {
namespace {

// Lines of the synopsis are no longer than this, but for a first word that
// is longer by itself.
constexpr size_t synopsis_width = 82;

// Lines of --help below the synopsis are no longer than this, but for a
// word that is longer by itself.
constexpr size_t help_width = 80;

// The descriptions of options and operands start in one column, past the
// widest of them up to this width; a wider one has its description on the
// lines below.
constexpr size_t widest_lead = 30;

// How the parts of a synopsis are marked: plain for the terminal, scdoc's
// bold and underline for the manual.
struct markup {
	bool scd;

	std::string literal(const std::string &text) const
	{
		return scd ? "*" + text + "*" : text;
	}
	std::string placeholder(const std::string &text) const
	{
		return scd ? "_" + text + "_" : text;
	}
};

bool same(const char *a, const char *b)
{
	return a && b && std::strcmp(a, b) == 0;
}

bool in_form(const option &o, unsigned form)
{
	return o.forms == 0 || (o.forms & form) != 0;
}

// How many forms the options describe (the highest bit any names).
unsigned form_count(const command_info &info)
{
	unsigned bits = 0;
	for (const option &o : info.options)
		bits |= o.forms;
	unsigned count = 1;
	while (bits >> count)
		count++;
	return count;
}

std::string value_of(const option &o, const markup &m)
{
	if (o.type == value_type::flag)
		return "";
	return " " + (o.metavar ? m.placeholder(o.metavar) : std::string(o.choice_list));
}

// "--align N", followed by the options shown within it.
std::string bare(const command_info &info, const option &o, unsigned form, const markup &m);

std::string bracketed(const command_info &info, const option &o, unsigned form, const markup &m)
{
	std::string text = bare(info, o, form, m);
	if (!o.must)
		text = "[" + text + "]";
	return o.type == value_type::list ? text + "..." : text;
}

std::string bare(const command_info &info, const option &o, unsigned form, const markup &m)
{
	std::string text = m.literal(std::string("--") + o.name) + value_of(o, m);
	for (const option &inner : info.options)
		if (inner.nested && same(inner.needed, o.name) && in_form(inner, form))
			text += " " + bracketed(info, inner, form, m);
	return text;
}

// "(--key-dir DIR | --key-file KEY)": the alternatives that `first` opens.
std::string alternatives(const command_info &info, const option &first, unsigned form,
			 const markup &m)
{
	std::string text;
	bool required = false;
	for (const option &o : info.options) {
		if (!same(o.alternative, first.alternative) || !in_form(o, form))
			continue;
		text += (text.empty() ? "" : " | ") + bare(info, o, form, m);
		required = required || o.must;
	}
	return required ? "(" + text + ")" : "[" + text + "]";
}

bool opens_alternatives(const command_info &info, const option &o, unsigned form)
{
	for (const option &other : info.options) {
		if (&other == &o)
			return true;
		if (same(other.alternative, o.alternative) && in_form(other, form))
			return false;
	}
	return false;
}

// The words of one form, options in table order, then the operands.
std::vector<std::string> words(const command_info &info, unsigned form, const markup &m)
{
	std::vector<std::string> out;
	for (const option &o : info.options) {
		if (o.nested || !in_form(o, form))
			continue;
		if (!o.alternative)
			out.push_back(bracketed(info, o, form, m));
		else if (opens_alternatives(info, o, form))
			out.push_back(alternatives(info, o, form, m));
	}
	for (const option &o : info.operands)
		out.push_back(m.placeholder(o.name));
	return out;
}

// The words after `lead`, wrapped under the first of them.
std::string wrapped(const std::string &lead, const std::vector<std::string> &list)
{
	std::string text = lead, line = lead;
	for (size_t i = 0; i < list.size(); i++) {
		if (i > 0 && line.size() + 1 + list[i].size() > synopsis_width) {
			text += "\n" + std::string(lead.size(), ' ');
			line = std::string(lead.size(), ' ');
		} else if (i > 0) {
			text += " ";
			line += " ";
		}
		text += list[i];
		line += list[i];
	}
	return text + "\n";
}

// `text` in lines of at most `width`, broken between words.
std::vector<std::string> folded(const char *text, size_t width)
{
	std::vector<std::string> lines;
	std::istringstream words(text ? text : "");
	for (std::string w; words >> w;) {
		if (!lines.empty() && lines.back().size() + 1 + w.size() <= width)
			lines.back() += " " + w;
		else
			lines.push_back(w);
	}
	return lines;
}

// "  -o, --output OUT", "      --require conf|image": how an option is
// given, as its line in --help starts.
std::string option_lead(const option &o)
{
	const char letter = short_letter(o.name);
	const std::string indent = letter ? std::string("  -") + letter + ", " : "      ";
	return indent + "--" + o.name + value_of(o, markup{false});
}

// One entry of a list: `lead`, then `text` from `column` on.
std::string entry(const std::string &lead, const char *text, size_t column)
{
	const std::vector<std::string> lines = folded(text, help_width - column);
	std::string out = lead;
	size_t i = 0;
	if (lead.size() + 2 <= column && !lines.empty())
		out += std::string(column - lead.size(), ' ') + lines[i++];
	out += "\n";
	for (; i < lines.size(); i++)
		out += std::string(column, ' ') + lines[i] + "\n";
	return out;
}

// A command line of an example, indented, and broken where it would pass
// the width with the shell's continuation, so that it still pastes whole.
std::string example(const std::string &line)
{
	constexpr size_t indent = 2, continued = 6;
	std::vector<std::string> list;
	std::istringstream words(line);
	for (std::string w; words >> w;) {
		// An option keeps its value on its line.
		const bool after_option = !list.empty() && list.back()[0] == '-' &&
					  list.back().find(' ') == std::string::npos &&
					  list.back().find('=') == std::string::npos;
		if (after_option && w[0] != '-')
			list.back() += " " + w;
		else
			list.push_back(w);
	}
	std::string out(indent, ' ');
	size_t at = indent;
	for (size_t i = 0; i < list.size(); i++) {
		// A line that goes on ends in " \".
		const size_t need = 1 + list[i].size() + (i + 1 < list.size() ? 2 : 0);
		if (i > 0 && at + need > help_width) {
			out += " \\\n" + std::string(continued, ' ');
			at = continued;
		} else if (i > 0) {
			out += " ";
			at++;
		}
		out += list[i];
		at += list[i].size();
	}
	return out + "\n";
}

} // namespace

std::string command_name(const command_info &info)
{
	return info.group ? std::string(info.group) + " " + info.name : info.name;
}

std::string synopsis(const command_info &info)
{
	const markup plain{false};
	const std::string name = "bootwright " + command_name(info) + " ";
	std::string text;
	for (unsigned f = 0; f < form_count(info); f++)
		text += wrapped((f == 0 ? "usage: " : "       ") + name,
				words(info, 1u << f, plain));
	return text;
}

std::string help_text(const command_info &info)
{
	using described = std::pair<std::string, const char *>;
	std::vector<described> operands, options;
	for (const option &o : info.operands)
		operands.emplace_back("  " + std::string(o.name), o.description);
	for (const option &o : info.options)
		options.emplace_back(option_lead(o), o.description);
	// Taken by every command.
	options.emplace_back("  -q, --quiet", "say nothing of what was written where");
	options.emplace_back("  -v, --verbose", "tell more of the work on standard error");
	options.emplace_back("  -h, --help", "describe the command");
	size_t column = 0;
	for (const auto *list : {&operands, &options})
		for (const auto &[lead, what] : *list)
			if (lead.size() <= widest_lead)
				column = std::max(column, lead.size());
	column += 2;

	std::string text = synopsis(info) + "\n" + info.details;
	if (!operands.empty()) {
		text += "\narguments:\n";
		for (const auto &[lead, what] : operands)
			text += entry(lead, what, column);
	}
	text += "\noptions:\n";
	for (const auto &[lead, what] : options)
		text += entry(lead, what, column);
	std::vector<std::string> lines;
	std::istringstream examples(info.examples ? info.examples : "");
	for (std::string line; std::getline(examples, line);)
		if (!line.empty())
			lines.push_back(line);
	if (!lines.empty())
		text += lines.size() == 1 ? "\nexample:\n" : "\nexamples:\n";
	for (const std::string &line : lines)
		text += example(line);
	return text;
}

std::string scd_synopsis(const command_info &info)
{
	const markup scd{true};
	std::string text;
	for (unsigned f = 0; f < form_count(info); f++) {
		text += scd.literal("bootwright " + command_name(info));
		for (const std::string &w : words(info, 1u << f, scd))
			text += " " + w;
		text += "\n\n";
	}
	return text;
}

} // namespace bw::tool
