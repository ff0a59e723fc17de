// SPDX-License-Identifier: BSD-2-Clause
#include "lib/text.h"

const CHAR16 *skip_blanks(const CHAR16 *text)
{
	while (*text >= 0x01 && *text <= 0x20)
		++text;
	return text;
}

bool has_prefix(const CHAR16 *text, const CHAR16 *keyword)
{
	if (text == nullptr)
		return false;
	// A shorter text fails on its terminator, which no keyword unit matches.
	for (UINTN i = 0; keyword[i] != 0; ++i) {
		if (text[i] != keyword[i])
			return false;
	}
	return true;
}

UINTN text_length(const CHAR16 *text)
{
	UINTN length = 0;
	while (text[length] != 0)
		++length;
	return length;
}
