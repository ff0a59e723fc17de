// The subcommands of the bootwright command.
#ifndef BOOTWRIGHT_TOOL_COMMANDS_H
#define BOOTWRIGHT_TOOL_COMMANDS_H

#include <string>
#include <vector>

namespace bw::tool {

using command_fn = int (*)(const std::vector<std::string> &args);

struct command {
	const char *group; // "fit", "key", "sfp", or null for a top-level command
	const char *name;
	command_fn run;
	const char *summary;
};

int fit_verify_command(const std::vector<std::string> &args);
int sfp_create_command(const std::vector<std::string> &args);
int sfp_list_command(const std::vector<std::string> &args);
int sfp_check_command(const std::vector<std::string> &args);
int types_command(const std::vector<std::string> &args);
int fit_sign_command(const std::vector<std::string> &args);
int fit_check_command(const std::vector<std::string> &args);
int fit_encrypt_command(const std::vector<std::string> &args);
int fit_decrypt_command(const std::vector<std::string> &args);
int fit_list_command(const std::vector<std::string> &args);
int fit_create_command(const std::vector<std::string> &args);
int fit_extract_command(const std::vector<std::string> &args);
int key_new_command(const std::vector<std::string> &args);
int key_add_command(const std::vector<std::string> &args);
int key_list_command(const std::vector<std::string> &args);
int key_export_command(const std::vector<std::string> &args);

} // namespace bw::tool

#endif
