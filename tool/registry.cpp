// SPDX-License-Identifier: BSD-2-Clause
// The commands in the order that `bootwright --help` lists them.
#include "commands.h"

namespace bw::tool {

// Pairs each command's description with the function that runs it. main walks this table to print
// the help lists, to tell group words from commands and to dispatch, so a command without a row
// cannot be run.
std::span<const command> all_commands()
{
	// Static because the returned span only points at the array, which must outlive the call.
	static const command commands[] = {
		{&fit_create_info, fit_create_command},   {&fit_extract_info, fit_extract_command},
		{&fit_check_info, fit_check_command},     {&fit_sign_info, fit_sign_command},
		{&fit_verify_info, fit_verify_command},   {&fit_encrypt_info, fit_encrypt_command},
		{&fit_decrypt_info, fit_decrypt_command}, {&fit_list_info, fit_list_command},
		{&key_new_info, key_new_command},         {&key_add_info, key_add_command},
		{&key_list_info, key_list_command},       {&key_export_info, key_export_command},
		{&sfp_create_info, sfp_create_command},   {&sfp_list_info, sfp_list_command},
		{&sfp_check_info, sfp_check_command},     {&types_info, types_command},
	};
	return commands;
}

} // namespace bw::tool
