// Globals, console routines and string routines of the applications.

#include "lib/console.h"

#if defined(BW_DTSHELL)
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *g_con_out;
EFI_HANDLE g_image;
EFI_BOOT_SERVICES *g_boot;
EFI_SYSTEM_TABLE *g_system;
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *g_con_in;
#else
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *g_con_out;
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *g_con_in;
BOOLEAN g_no_color;
EFI_BOOT_SERVICES *g_boot;
EFI_HANDLE g_image;
#endif

EFI_STATUS con_print(const CHAR16 *text)
{
	return g_con_out->OutputString(g_con_out, text);
}

#if defined(BW_RDSHELL)
void con_set_color(UINT8 attribute)
{
	if (g_no_color)
		return;
	g_con_out->SetAttribute(g_con_out, attribute);
}

void con_clear()
{
	if (g_no_color) {
		con_print(u"\r\n");
		return;
	}
	g_con_out->ClearScreen(g_con_out);
}
#endif

void con_print_error(const CHAR16 *text)
{
#if defined(BW_RDSHELL)
	con_set_color(EFI_LIGHTRED);
	con_print(text);
	con_set_color(EFI_LIGHTBLUE);
#else
	g_con_out->SetAttribute(g_con_out, EFI_LIGHTRED);
	con_print(text);
	g_con_out->SetAttribute(g_con_out, EFI_LIGHTBLUE);
#endif
}

void con_reset_input()
{
	g_con_in->Reset(g_con_in, true);
}

EFI_INPUT_KEY con_read_key()
{
	EFI_INPUT_KEY key = {0, 0};
	for (;;) {
		EFI_EVENT event = g_con_in->WaitForKey;
		UINTN index = 0;
		while (g_boot->WaitForEvent(1, &event, &index) != EFI_SUCCESS) {
		}
		// A key that vanished between the event and the read: wait again.
		if (g_con_in->ReadKeyStroke(g_con_in, &key) == EFI_SUCCESS)
			return key;
	}
}

#if defined(BW_RDSHELL)
void con_print_hex(UINT64 value, unsigned min_digits)
{
	CHAR16 digits[17];
	unsigned count = 0;
	for (int position = 15; position >= 0; --position) {
		unsigned d = static_cast<unsigned>(value >> (4 * position)) & 0xF;
		bool leading_zero = d == 0 && count == 0 && position != 0 &&
				    static_cast<unsigned>(position) >= min_digits;
		if (leading_zero)
			continue;
		digits[count++] = static_cast<CHAR16>(d < 10 ? u'0' + d : u'a' + (d - 10));
	}
	digits[count] = 0;
	con_print(digits);
}

const VOID *read_load_options(UINT32 *size)
{
	EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
	EFI_STATUS status = g_boot->OpenProtocol(g_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
						 reinterpret_cast<VOID **>(&loaded), nullptr,
						 nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (status != EFI_SUCCESS) {
		con_print_error(u"Loaded image protocol not found\r\n");
		return nullptr;
	}
	if (loaded->LoadOptionsSize == 0)
		return nullptr;
	*size = loaded->LoadOptionsSize;
	return loaded->LoadOptions;
}
#endif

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
