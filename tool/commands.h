/* SPDX-License-Identifier: BSD-2-Clause */
// The subcommands of the bootwright command: each one's tables and entry.
#ifndef BOOTWRIGHT_TOOL_COMMANDS_H
#define BOOTWRIGHT_TOOL_COMMANDS_H

#include "args.h"

#include <span>
#include <string>
#include <vector>

namespace bw::tool {

using command_fn = int (*)(const std::vector<std::string> &args);

// Pairs a command's tables with its entry point. The documentation generator walks all_commands()
// and reads the tables without calling run, so a command absent from that list gets no completion
// or generated synopsis.
struct command {
	// Must not be null, as the generator dereferences it unchecked. Its group may be null: the
	// command's own name is then a top-level completion word.
	const command_info *info;
	command_fn run;
};

// Every command, in the order that `bootwright --help` lists them.
std::span<const command> all_commands();

// These signatures must match command_fn for their addresses to fit in run.
int fit_create_command(const std::vector<std::string> &args);
int fit_extract_command(const std::vector<std::string> &args);
int fit_check_command(const std::vector<std::string> &args);
int fit_sign_command(const std::vector<std::string> &args);
int fit_verify_command(const std::vector<std::string> &args);
int fit_encrypt_command(const std::vector<std::string> &args);
int fit_decrypt_command(const std::vector<std::string> &args);
int fit_list_command(const std::vector<std::string> &args);
int key_new_command(const std::vector<std::string> &args);
int key_add_command(const std::vector<std::string> &args);
int key_list_command(const std::vector<std::string> &args);
int key_export_command(const std::vector<std::string> &args);
int sfp_create_command(const std::vector<std::string> &args);
int sfp_list_command(const std::vector<std::string> &args);
int sfp_check_command(const std::vector<std::string> &args);
int types_command(const std::vector<std::string> &args);

// A const object at namespace scope has internal linkage by default, so each definition must see
// this extern declaration or repeat extern to be linkable elsewhere.
extern const command_info fit_create_info, fit_extract_info, fit_check_info, fit_sign_info,
	fit_verify_info, fit_encrypt_info, fit_decrypt_info, fit_list_info, key_new_info,
	key_add_info, key_list_info, key_export_info, sfp_create_info, sfp_list_info,
	sfp_check_info, types_info;

} // namespace bw::tool

#endif
