/* SPDX-License-Identifier: BSD-2-Clause */
// The interactive shell that both applications are: a banner, a prompt, a
// line editor and the dispatch of each line to a command. An application
// describes itself in a shell_description and hands it to run_shell.
//
// The description is built on the stack when the application starts: a
// table of pointers in static data would need relocating, which the images
// must not.
#pragma once

#include "lib/session.h"

struct shell_command {
	// The line starts with this, after blanks; the rest of the line goes to
	// run, which prints its own outcome.
	const CHAR16 *keyword;
	void (*run)(const session &s, const CHAR16 *rest);
	// The command's line of the help text, line break included.
	const CHAR16 *help;
};

struct shell_description {
	// Printed in white below the cleared screen.
	const CHAR16 *banner;
	// The attribute that the start screen is cleared with.
	UINT8 screen_color;
	// A load option that begins with "nocolor" turns the colours off.
	bool color_option;
	// The input is reset before the prompt is printed rather than after.
	bool reset_input_first;
	const shell_command *commands;
	UINTN command_count;
	// Every shell has "exit"; its help line ends the help text.
	const CHAR16 *exit_help;
};

// Runs the shell until "exit" or Escape; the screen is left cleared in light
// grey.
EFI_STATUS run_shell(const shell_description &shell, EFI_HANDLE image, EFI_SYSTEM_TABLE *system);
