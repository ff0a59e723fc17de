/* SPDX-License-Identifier: BSD-2-Clause */
// What the option tables of a command say about it: the synopsis that
// starts its usage and its --help, and the same in the manual's markup.
#ifndef BOOTWRIGHT_TOOL_USAGE_H
#define BOOTWRIGHT_TOOL_USAGE_H

#include "args.h"

#include <string>

namespace bw::tool {

// "usage: bootwright fit sign ..." and one line per further form, wrapped
// to the terminal's customary width under the first option.
std::string synopsis(const command_info &info);

// The synopsis, the command's details, one line (or more, folded) for each
// of its operands and options with what it is for, and its examples.
std::string help_text(const command_info &info);

// One scdoc paragraph per form of the command, for its manual page.
std::string scd_synopsis(const command_info &info);

} // namespace bw::tool

#endif
