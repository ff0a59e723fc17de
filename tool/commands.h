// The subcommands of the bootwright command: each one's tables and entry.
#ifndef BOOTWRIGHT_TOOL_COMMANDS_H
#define BOOTWRIGHT_TOOL_COMMANDS_H

#include "args.h"

#include <span>
#include <string>
#include <vector>

namespace bw::tool {

using command_fn = int (*)(const std::vector<std::string> &args);

struct command {
	const command_spec *spec;
	command_fn run;
};

// Every command, in the order that `bootwright --help` lists them.
std::span<const command> all_commands();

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

extern const command_spec fit_create_spec, fit_extract_spec, fit_check_spec, fit_sign_spec,
	fit_verify_spec, fit_encrypt_spec, fit_decrypt_spec, fit_list_spec, key_new_spec,
	key_add_spec, key_list_spec, key_export_spec, sfp_create_spec, sfp_list_spec,
	sfp_check_spec, types_spec;

} // namespace bw::tool

#endif
