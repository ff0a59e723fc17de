// SPDX-License-Identifier: BSD-2-Clause
#include "lib/shell.h"

#include "lib/text.h"

namespace {

// 63 characters and the terminator.
constexpr UINTN line_units = 64;

struct line_buffer {
	CHAR16 units[line_units];
	UINTN length;
};

bool nocolor_requested(const session &s)
{
	UINT32 size = 0;
	const CHAR16 *options = static_cast<const CHAR16 *>(read_load_options(s, &size));
	// Only a leading "nocolor" counts; the size is checked first so that no
	// unit beyond the options is read.
	constexpr UINT32 keyword_bytes = 7 * sizeof(CHAR16);
	return options != nullptr && size >= keyword_bytes && has_prefix(options, u"nocolor");
}

void start_screen(const shell_description &shell, const console &con)
{
	con_set_color(con, shell.screen_color);
	con_clear(con);
	if (shell.screen_color != EFI_WHITE)
		con_set_color(con, EFI_WHITE);
	con_print(con, shell.banner);
	con_set_color(con, EFI_LIGHTBLUE);
}

void end_screen(const console &con)
{
	con_set_color(con, EFI_LIGHTGRAY);
	con_clear(con);
}

void start_prompt(const shell_description &shell, const console &con)
{
	if (shell.reset_input_first) {
		con_reset_input(con);
		con_print(con, u"=> ");
	} else {
		con_print(con, u"=> ");
		con_reset_input(con);
	}
}

void erase_last(const console &con, line_buffer &line)
{
	if (line.length == 0)
		return;
	line.units[--line.length] = 0;
	con_print(con, u"\b \b");
}

// A full line takes no more and echoes nothing.
void append(const console &con, line_buffer &line, CHAR16 c)
{
	if (line.length == line_units - 1)
		return;
	line.units[line.length++] = c;
	line.units[line.length] = 0;
	const CHAR16 echo[2] = {c, 0};
	con_print(con, echo);
}

// Reads a line up to Enter, echoing it; false when Escape ends the session.
bool read_line(const console &con, line_buffer &line)
{
	line.length = 0;
	line.units[0] = 0;
	for (;;) {
		EFI_INPUT_KEY key = con_read_key(con);
		if (key.ScanCode == SCAN_ESC)
			return false;
		CHAR16 c = key.UnicodeChar;
		if (c == u'\r' || c == u'\n')
			return true;
		if (c == u'\b') {
			erase_last(con, line);
		} else if (static_cast<INT16>(c) > 0x1F) {
			// U+0020 to U+7FFF.
			append(con, line, c);
		}
	}
}

void show_help(const shell_description &shell, const console &con)
{
	for (UINTN i = 0; i < shell.command_count; ++i)
		con_print_error(con, shell.commands[i].help);
	con_print_error(con, shell.exit_help);
}

const shell_command *find_command(const shell_description &shell, const CHAR16 *command)
{
	for (UINTN i = 0; i < shell.command_count; ++i) {
		if (has_prefix(command, shell.commands[i].keyword))
			return &shell.commands[i];
	}
	return nullptr;
}

// Runs one finished line; false when the shell is to end.
bool dispatch(const shell_description &shell, const session &s, const CHAR16 *line)
{
	con_print(s.con, u"\r\n");
	const CHAR16 *command = skip_blanks(line);
	if (has_prefix(command, u"exit"))
		return false;
	const shell_command *found = find_command(shell, command);
	if (found == nullptr) {
		show_help(shell, s.con);
		return true;
	}
	found->run(s, command + text_length(found->keyword));
	return true;
}

} // namespace

EFI_STATUS run_shell(const shell_description &shell, EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
	session s = start_session(image, system);
	if (shell.color_option)
		s.con.no_color = nocolor_requested(s);
	start_screen(shell, s.con);

	line_buffer line;
	for (;;) {
		start_prompt(shell, s.con);
		if (!read_line(s.con, line)) {
			con_print(s.con, u"\r\nAborted\r\n");
			break;
		}
		if (!dispatch(shell, s, line.units))
			break;
	}

	end_screen(s.con);
	return EFI_SUCCESS;
}
