// SPDX-License-Identifier: BSD-2-Clause
// rdshell: report the length and CRC32 of the initial RAM disk that the
// firmware offers through Load File2, and save it to a file.

#include "lib/files.h"
#include "lib/image.h"
#include "lib/memory.h"
#include "lib/shell.h"
#include "lib/text.h"

namespace {

// The vendor media device path on which the firmware offers the RAM disk,
// followed by the end node.
struct initrd_media_path {
	EFI_DEVICE_PATH_PROTOCOL vendor;
	EFI_GUID guid;
	EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));
static_assert(sizeof(initrd_media_path) == 24, "the initrd media path is 24 bytes");

constexpr initrd_media_path initrd_device_path = {
	{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
	LINUX_INITRD_MEDIA_GUID,
	{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

// The RAM disk in pages of ours. The page count is kept with the pages so
// that they are released as they were allocated, even when the second
// LoadFile reports fewer bytes than the first.
struct initrd {
	EFI_PHYSICAL_ADDRESS address = 0;
	UINTN size = 0;
	UINTN pages = 0;
};

// The Load File2 protocol on the initrd media path, and what remains of the
// path for LoadFile.
EFI_STATUS find_initrd(const session &s, EFI_LOAD_FILE2_PROTOCOL **load_file,
		       const EFI_DEVICE_PATH_PROTOCOL **path)
{
	*path = &initrd_device_path.vendor;
	EFI_HANDLE handle = nullptr;
	EFI_STATUS status = s.boot->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, path, &handle);
	// HandleProtocol cannot fail for the handle that LocateDevicePath found
	// for the same protocol; if a firmware does, the protocol is not there
	// for us.
	if (status == EFI_SUCCESS) {
		status = s.boot->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
						reinterpret_cast<VOID **>(load_file));
	}
	if (status != EFI_SUCCESS)
		con_print_error(s.con, u"Load File2 protocol not found\r\n");
	return status;
}

// Asks for the length, then for the data into pages allocated for it.
EFI_STATUS load_initrd(const session &s, EFI_LOAD_FILE2_PROTOCOL *load_file,
		       const EFI_DEVICE_PATH_PROTOCOL *path, initrd *rd)
{
	UINTN length = 0;
	if (load_file->LoadFile(load_file, path, false, &length, nullptr) != EFI_BUFFER_TOO_SMALL) {
		con_print_error(s.con, u"Load File2 protocol does not provide file length\r\n");
		return EFI_LOAD_ERROR;
	}

	const UINTN pages = page_count(length);
	EFI_PHYSICAL_ADDRESS memory = 0;
	EFI_STATUS status = s.boot->AllocatePages(AllocateAnyPages, EfiLoaderData, pages, &memory);
	if (status != EFI_SUCCESS) {
		con_print_error(s.con, u"Out of memory\r\n");
		return status;
	}

	UINTN loaded = length;
	status = load_file->LoadFile(load_file, path, false, &loaded, as_pointer(memory));
	// More bytes than the buffer holds would put the RAM disk past our pages.
	if (status == EFI_SUCCESS && loaded <= length) {
		*rd = {memory, loaded, pages};
		return EFI_SUCCESS;
	}
	con_print_error(s.con, u"Load File2 protocol failed to provide file\r\n");
	s.boot->FreePages(memory, pages);
	return EFI_LOAD_ERROR;
}

EFI_STATUS fetch_initrd(const session &s, initrd *rd)
{
	EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
	const EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
	EFI_STATUS status = find_initrd(s, &load_file, &path);
	if (status != EFI_SUCCESS)
		return status;
	return load_initrd(s, load_file, path, rd);
}

void rd_load(const session &s, const CHAR16 * /*rest*/)
{
	initrd rd;
	if (fetch_initrd(s, &rd) != EFI_SUCCESS)
		return;

	con_print(s.con, u"length: 0x");
	con_print_hex(s.con, rd.size, 1);
	con_print(s.con, u"\r\n");

	UINT32 crc = 0;
	if (s.boot->CalculateCrc32(as_pointer(rd.address), rd.size, &crc) != EFI_SUCCESS) {
		con_print_error(s.con, u"Calculating CRC32 failed\r\n");
	} else {
		con_print(s.con, u"crc32: 0x");
		con_print_hex(s.con, crc, 8);
		con_print(s.con, u"\r\n");
	}

	s.boot->FreePages(rd.address, rd.pages);
}

// Files are looked up on rdshell's own volume only.
EFI_STATUS open_own_root(const session &s, EFI_FILE_PROTOCOL **root)
{
	EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
	EFI_STATUS status = open_loaded_image(s, &loaded);
	if (status != EFI_SUCCESS)
		return status;
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system = nullptr;
	status = get_protocol(s, loaded->DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
			      &file_system);
	if (status != EFI_SUCCESS) {
		con_print_error(s.con, u"Failed to open simple file system protocol\r\n");
		return status;
	}
	return open_root(s.con, file_system, root);
}

void rd_save(const session &s, const CHAR16 *rest)
{
	initrd rd;
	if (fetch_initrd(s, &rd) != EFI_SUCCESS)
		return;
	EFI_FILE_PROTOCOL *root = nullptr;
	if (open_own_root(s, &root) == EFI_SUCCESS)
		write_file_confirmed(s.con, root, skip_blanks(rest), as_pointer(rd.address),
				     rd.size);
	s.boot->FreePages(rd.address, rd.pages);
}

} // namespace

EFI_STATUS app_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
	const shell_command commands[] = {
		{u"load", rd_load,
		 u"load          - show length and CRC32 of initial RAM disk\r\n"},
		{u"save ", rd_save, u"save <initrd> - save initial RAM disk to file\r\n"},
	};
	const shell_description shell = {
		.banner = u"INITRD Dump\r\n===========\r\n\r\n",
		.screen_color = EFI_WHITE,
		.color_option = true,
		.reset_input_first = true,
		.commands = commands,
		.command_count = sizeof(commands) / sizeof(commands[0]),
		.exit_help = u"exit          - exit the shell\r\n",
	};
	return run_shell(shell, image, system);
}
