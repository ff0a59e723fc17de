// SPDX-License-Identifier: BSD-2-Clause
#include "lib/console.h"

// Wraps the firmware's text protocols for the shell: printing, colour, clearing, and blocking key
// input. The console is passed in by each caller and nothing is kept here between calls. With
// no_color set, no attribute is changed and a clear becomes a line break.
EFI_STATUS con_print(const console &con, const CHAR16 *text)
{
	return con.out->OutputString(con.out, text);
}

void con_set_color(const console &con, UINT8 attribute)
{
	if (con.no_color)
		return;
	con.out->SetAttribute(con.out, attribute);
}

void con_clear(const console &con)
{
	if (con.no_color) {
		con_print(con, u"\r\n");
		return;
	}
	con.out->ClearScreen(con.out);
}

void con_print_error(const console &con, const CHAR16 *text)
{
	con_set_color(con, EFI_LIGHTRED);
	con_print(con, text);
	con_set_color(con, EFI_LIGHTBLUE);
}

void con_reset_input(const console &con)
{
	con.in->Reset(con.in, true);
}

EFI_INPUT_KEY con_read_key(const console &con)
{
	EFI_INPUT_KEY key = {0, 0};
	for (;;) {
		EFI_EVENT event = con.in->WaitForKey;
		UINTN index = 0;
		// A failed wait is simply repeated, so this returns only with a key.
		while (con.boot->WaitForEvent(1, &event, &index) != EFI_SUCCESS) {
		}
		// A key that vanished between the event and the read: wait again.
		if (con.in->ReadKeyStroke(con.in, &key) == EFI_SUCCESS)
			return key;
	}
}

void con_print_hex(const console &con, UINT64 value, unsigned min_digits)
{
	// Sixteen digits for 64 bits, and the terminator.
	CHAR16 digits[17];
	unsigned count = 0;
	for (int position = 15; position >= 0; --position) {
		unsigned d = static_cast<unsigned>(value >> (4 * position)) & 0xF;
		// Position 0 is exempt, so zero still prints one digit. With min_digits 4, 0x2a skips
		// positions 15 to 4 and prints 002a.
		bool leading_zero = d == 0 && count == 0 && position != 0 &&
				    static_cast<unsigned>(position) >= min_digits;
		if (leading_zero)
			continue;
		digits[count++] = static_cast<CHAR16>(d < 10 ? u'0' + d : u'a' + (d - 10));
	}
	digits[count] = 0;
	con_print(con, digits);
}
