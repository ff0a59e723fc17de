/* SPDX-License-Identifier: BSD-2-Clause */
// The little that the shells do with UTF-16 text: command lines are matched
// by their first words and carry a file name behind them.
#pragma once

#include "efi.h"

// Past the blanks and control units at the start of the text.
const CHAR16 *skip_blanks(const CHAR16 *text);
// Whether the text begins with the keyword; a null text begins with nothing.
bool has_prefix(const CHAR16 *text, const CHAR16 *keyword);
// Units before the terminator.
UINTN text_length(const CHAR16 *text);
