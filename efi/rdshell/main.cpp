// rdshell's commands: report the length and CRC32 of the initial RAM disk
// that the firmware offers through Load File2, and save it to a file.

#include "commands.h"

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

VOID *as_pointer(EFI_PHYSICAL_ADDRESS address)
{
	return reinterpret_cast<VOID *>(static_cast<UINTN>(address));
}

} // namespace

// The page count is handed back with the pages so that they are released as
// they were allocated, even when the second LoadFile reports fewer bytes than
// the first.
EFI_STATUS fetch_initrd(EFI_PHYSICAL_ADDRESS *address, UINTN *size, UINTN *pages)
{
	*address = 0;
	*size = 0;
	*pages = 0;
	const EFI_DEVICE_PATH_PROTOCOL *path = &initrd_device_path.vendor;

	EFI_HANDLE handle = nullptr;
	EFI_STATUS status = g_boot->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
	if (status != EFI_SUCCESS) {
		con_print_error(u"Load File2 protocol not found\r\n");
		return status;
	}

	// Cannot fail for the handle that LocateDevicePath found for the same
	// protocol; if a firmware does, the protocol is not there for us.
	EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
	status = g_boot->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
					reinterpret_cast<VOID **>(&load_file));
	if (status != EFI_SUCCESS) {
		con_print_error(u"Load File2 protocol not found\r\n");
		return status;
	}

	UINTN length = 0;
	status = load_file->LoadFile(load_file, path, false, &length, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL) {
		con_print_error(u"Load File2 protocol does not provide file length\r\n");
		return EFI_LOAD_ERROR;
	}

	UINTN count = page_count(length);
	EFI_PHYSICAL_ADDRESS memory = 0;
	status = g_boot->AllocatePages(AllocateAnyPages, EfiLoaderData, count, &memory);
	if (status != EFI_SUCCESS) {
		con_print_error(u"Out of memory\r\n");
		return status;
	}

	UINTN loaded = length;
	status = load_file->LoadFile(load_file, path, false, &loaded, as_pointer(memory));
	// More bytes than the buffer holds would put the RAM disk past our pages.
	if (status == EFI_SUCCESS && loaded <= length) {
		*address = memory;
		*size = loaded;
		*pages = count;
		return EFI_SUCCESS;
	}

	con_print_error(u"Load File2 protocol failed to provide file\r\n");
	g_boot->FreePages(memory, count);
	return EFI_LOAD_ERROR;
}

void rd_load()
{
	EFI_PHYSICAL_ADDRESS address = 0;
	UINTN size = 0;
	UINTN pages = 0;
	if (fetch_initrd(&address, &size, &pages) != EFI_SUCCESS)
		return;

	con_print(u"length: 0x");
	con_print_hex(size, 1);
	con_print(u"\r\n");

	UINT32 crc = 0;
	if (g_boot->CalculateCrc32(as_pointer(address), size, &crc) != EFI_SUCCESS) {
		con_print_error(u"Calculating CRC32 failed\r\n");
	} else {
		con_print(u"crc32: 0x");
		con_print_hex(crc, 8);
		con_print(u"\r\n");
	}

	g_boot->FreePages(address, pages);
}

void rd_save(const CHAR16 *rest)
{
	EFI_PHYSICAL_ADDRESS address = 0;
	UINTN size = 0;
	UINTN pages = 0;
	if (fetch_initrd(&address, &size, &pages) != EFI_SUCCESS)
		return;

	const CHAR16 *name = skip_blanks(rest);

	// Files are looked up on rdshell's own volume only.
	EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system = nullptr;
	EFI_FILE_PROTOCOL *root = nullptr;
	if (g_boot->OpenProtocol(g_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
				 reinterpret_cast<VOID **>(&loaded), nullptr, nullptr,
				 EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
		con_print_error(u"Loaded image protocol not found\r\n");
	} else if (g_boot->OpenProtocol(loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
					reinterpret_cast<VOID **>(&file_system), nullptr, nullptr,
					EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
		con_print_error(u"Failed to open simple file system protocol\r\n");
	} else if (file_system->OpenVolume(file_system, &root) != EFI_SUCCESS) {
		con_print_error(u"Failed to open volume\r\n");
	} else {
		write_file_confirmed(root, name, as_pointer(address), size);
	}

	g_boot->FreePages(address, pages);
}
