// The interactive shell of both applications: banner, prompt, a small line
// editor and the dispatch to the commands.

#include "commands.h"
#include "lib/image.h"

namespace {

// 63 characters and the terminator.
constexpr UINTN line_units = 64;

#if defined(BW_DTSHELL)
void show_help()
{
	con_print_error(u"load <dtb> - load device-tree from file\r\n");
	con_print_error(u"save <dtb> - save device-tree to file\r\n");
	con_print_error(u"exit       - exit the shell\r\n");
}
#else
void show_help()
{
	con_print_error(u"load          - show length and CRC32 of initial RAM disk\r\n");
	con_print_error(u"save <initrd> - save initial RAM disk to file\r\n");
	con_print_error(u"exit          - exit the shell\r\n");
}
#endif

void start_screen()
{
#if defined(BW_DTSHELL)
	g_con_out->SetAttribute(g_con_out, EFI_LIGHTBLUE);
	g_con_out->ClearScreen(g_con_out);
	g_con_out->SetAttribute(g_con_out, EFI_WHITE);
	con_print(u"DTB Dump\r\n========\r\n\r\n");
	g_con_out->SetAttribute(g_con_out, EFI_LIGHTBLUE);
#else
	UINT32 size = 0;
	const CHAR16 *options = static_cast<const CHAR16 *>(read_load_options(&size));
	// Only a leading "nocolor" counts; the size is checked first so that no
	// unit beyond the options is read. Assigned either way, so that an image
	// started a second time does not inherit the flag.
	g_no_color = options != nullptr && size >= 14 && has_prefix(options, u"nocolor");
	con_set_color(EFI_WHITE);
	con_clear();
	con_print(u"INITRD Dump\r\n===========\r\n\r\n");
	con_set_color(EFI_LIGHTBLUE);
#endif
}

void end_screen()
{
#if defined(BW_DTSHELL)
	g_con_out->SetAttribute(g_con_out, EFI_LIGHTGRAY);
	g_con_out->ClearScreen(g_con_out);
#else
	con_set_color(EFI_LIGHTGRAY);
	con_clear();
#endif
}

void start_prompt()
{
#if defined(BW_DTSHELL)
	con_print(u"=> ");
	con_reset_input();
#else
	con_reset_input();
	con_print(u"=> ");
#endif
}

// Runs one finished line; false when the shell is to end.
bool dispatch(const CHAR16 *line)
{
	con_print(u"\r\n");
	const CHAR16 *command = skip_blanks(line);
	if (has_prefix(command, u"exit"))
		return false;
#if defined(BW_DTSHELL)
	if (has_prefix(command, u"load ")) {
		dt_load(command + 5);
	} else if (has_prefix(command, u"save ")) {
		dt_save(command + 5);
	} else {
		show_help();
	}
#else
	if (has_prefix(command, u"load")) {
		rd_load();
	} else if (has_prefix(command, u"save ")) {
		rd_save(command + 5);
	} else {
		show_help();
	}
#endif
	return true;
}

} // namespace

EFI_STATUS shell_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
#if defined(BW_DTSHELL)
	g_con_out = system->ConOut;
	g_image = image;
	g_boot = system->BootServices;
	g_system = system;
	g_con_in = system->ConIn;
#else
	g_con_out = system->ConOut;
	g_con_in = system->ConIn;
	g_boot = system->BootServices;
	g_image = image;
#endif

	start_screen();

	CHAR16 line[line_units];
	CHAR16 echo[2] = {0, 0};
	for (;;) {
		start_prompt();
		UINTN length = 0;
		line[0] = 0;

		bool finished = false;
		while (!finished) {
			EFI_INPUT_KEY key = con_read_key();
			if (key.ScanCode == SCAN_ESC) {
				con_print(u"\r\nAborted\r\n");
				end_screen();
				return EFI_SUCCESS;
			}
			CHAR16 c = key.UnicodeChar;
			if (c == u'\r' || c == u'\n') {
				finished = true;
			} else if (c == u'\b') {
				if (length > 0) {
					line[--length] = 0;
					con_print(u"\b \b");
				}
			} else if (static_cast<INT16>(c) > 0x1F) {
				// U+0020 to U+7FFF; a full line takes no more and echoes nothing.
				if (length < line_units - 1) {
					line[length++] = c;
					line[length] = 0;
					echo[0] = c;
					con_print(echo);
				}
			}
		}

		if (!dispatch(line))
			break;
	}

	end_screen();
	return EFI_SUCCESS;
}
