// The commands in the order that `bootwright --help` lists them.
#include "commands.h"

namespace bw::tool {

std::span<const command> all_commands()
{
	static const command commands[] = {
		{&fit_create_spec, fit_create_command},   {&fit_extract_spec, fit_extract_command},
		{&fit_check_spec, fit_check_command},     {&fit_sign_spec, fit_sign_command},
		{&fit_verify_spec, fit_verify_command},   {&fit_encrypt_spec, fit_encrypt_command},
		{&fit_decrypt_spec, fit_decrypt_command}, {&fit_list_spec, fit_list_command},
		{&key_new_spec, key_new_command},         {&key_add_spec, key_add_command},
		{&key_list_spec, key_list_command},       {&key_export_spec, key_export_command},
		{&sfp_create_spec, sfp_create_command},   {&sfp_list_spec, sfp_list_command},
		{&sfp_check_spec, sfp_check_command},     {&types_spec, types_command},
	};
	return commands;
}

} // namespace bw::tool
