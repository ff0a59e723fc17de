/* SPDX-License-Identifier: BSD-2-Clause */
// The console of a shell: text out in the firmware's colours, keys in.
#pragma once

#include "efi.h"

struct console {
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out;
	EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in;
	// Waiting for a key is a boot service.
	EFI_BOOT_SERVICES *boot;
	// No attributes and no clearing: for a serial console whose far end shows
	// the firmware's escape sequences as text.
	bool no_color;
};

EFI_STATUS con_print(const console &con, const CHAR16 *text);
// In light red, then back to the shells' light blue.
void con_print_error(const console &con, const CHAR16 *text);
// The value in lower-case hexadecimal, zero-padded to at least min_digits.
void con_print_hex(const console &con, UINT64 value, unsigned min_digits);
void con_set_color(const console &con, UINT8 attribute);
// Without colours a line break stands for the cleared screen.
void con_clear(const console &con);
// Drops the keys typed ahead, so that an answer is not taken from them.
void con_reset_input(const console &con);
// Waits for the next key.
EFI_INPUT_KEY con_read_key(const console &con);
