// SPDX-License-Identifier: BSD-2-Clause
#include "usage.h"

#include <algorithm>
#include <cstring>

namespace bw::tool {
namespace {

// Lines of the synopsis are no longer than this, but for a first word that
// is longer by itself.
constexpr size_t synopsis_width = 82;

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
	return synopsis(info) + info.details;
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
