// Start-up globals, console routines and the string and memory routines
// shared by dtshell and rdshell. Each application builds its own copy, with
// BW_DTSHELL or BW_RDSHELL defined, because their globals and colour
// handling differ.
#pragma once

#include "efi.h"

#if defined(BW_DTSHELL) == defined(BW_RDSHELL)
#error "build with exactly one of BW_DTSHELL and BW_RDSHELL"
#endif

// Set once at the start of shell_main; the order is each application's own.
#if defined(BW_DTSHELL)
extern EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *g_con_out;
extern EFI_HANDLE g_image;
extern EFI_BOOT_SERVICES *g_boot;
extern EFI_SYSTEM_TABLE *g_system;
extern EFI_SIMPLE_TEXT_INPUT_PROTOCOL *g_con_in;
#else
extern EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *g_con_out;
extern EFI_SIMPLE_TEXT_INPUT_PROTOCOL *g_con_in;
extern BOOLEAN g_no_color;
extern EFI_BOOT_SERVICES *g_boot;
extern EFI_HANDLE g_image;
#endif

EFI_STATUS con_print(const CHAR16 *text);
void con_print_error(const CHAR16 *text);
void con_reset_input();
EFI_INPUT_KEY con_read_key();
#if defined(BW_RDSHELL)
void con_set_color(UINT8 attribute);
void con_clear();
void con_print_hex(UINT64 value, unsigned min_digits);
// The load options of the image and their size in bytes, or null when there
// are none or the Loaded Image protocol is missing (which is reported).
const VOID *read_load_options(UINT32 *size);
#endif

const CHAR16 *skip_blanks(const CHAR16 *text);
bool has_prefix(const CHAR16 *text, const CHAR16 *keyword);

// Byte counts rounded up to whole 4096-byte pages, without overflowing near
// the top of the range.
inline UINTN page_count(UINTN bytes)
{
	return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0 ? 1 : 0);
}

// The memory routines the compiler may call in a freestanding build. On the
// host the C library owns these names, so ours carry a prefix there and the
// tests call them under it.
#if defined(BW_EFI_HOSTED)
#define EFI_MEM(name) efi_##name
#else
#define EFI_MEM(name) name
#endif
extern "C" {
int EFI_MEM(memcmp)(const void *a, const void *b, UINTN n);
void *EFI_MEM(memmove)(void *dst, const void *src, UINTN n);
void *EFI_MEM(memcpy)(void *dst, const void *src, UINTN n);
void *EFI_MEM(memset)(void *dst, int value, UINTN n);
}

// Saves a buffer under a file name in the given root directory, asking
// before an existing file is overwritten. Prints every outcome and closes the
// root directory on every path.
void write_file_confirmed(EFI_FILE_PROTOCOL *root, const CHAR16 *name, const VOID *data,
			  UINTN size);
