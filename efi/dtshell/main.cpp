// dtshell's commands: load a device tree through the firmware's fix-up
// protocol, and save the installed one.

#include "commands.h"

namespace {

// Apply the fix-ups, reserve the tree's memory and install the tree as the
// Devicetree configuration table.
constexpr UINT32 fixup_flags = 7;

constexpr UINT32 fdt_magic = 0xd00dfeed;

UINT32 read_be32(const VOID *p)
{
	const UINT8 *b = static_cast<const UINT8 *>(p);
	return (static_cast<UINT32>(b[0]) << 24) | (static_cast<UINT32>(b[1]) << 16) |
	       (static_cast<UINT32>(b[2]) << 8) | static_cast<UINT32>(b[3]);
}

VOID *as_pointer(EFI_PHYSICAL_ADDRESS address)
{
	return reinterpret_cast<VOID *>(static_cast<UINTN>(address));
}

} // namespace

EFI_STATUS open_boot_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL **file_system)
{
	EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
	EFI_STATUS status = g_boot->OpenProtocol(g_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
						 reinterpret_cast<VOID **>(&loaded), nullptr,
						 nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (status != EFI_SUCCESS) {
		con_print_error(u"Loaded image protocol not found\r\n");
		return status;
	}

	status = g_boot->OpenProtocol(loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
				      reinterpret_cast<VOID **>(file_system), nullptr, nullptr,
				      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (status == EFI_SUCCESS)
		return EFI_SUCCESS;

	// The image's own device has no file system: fall back to the first EFI
	// system partition.
	UINTN count = 0;
	EFI_HANDLE *handles = nullptr;
	status = g_boot->LocateHandleBuffer(ByProtocol, &EFI_SYSTEM_PARTITION_GUID, nullptr, &count,
					    &handles);
	if (status == EFI_SUCCESS) {
		// An empty list is no partition at all, not a first one to open.
		status = count == 0 ? EFI_NOT_FOUND
				    : g_boot->OpenProtocol(
					      handles[0], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
					      reinterpret_cast<VOID **>(file_system), nullptr,
					      nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	}
	if (status != EFI_SUCCESS)
		con_print_error(u"Failed to open simple file system protocol\r\n");
	// The answer is the status of the look-up or of the open, not of this
	// release: a failed open must not read as a volume.
	if (handles != nullptr)
		g_boot->FreePool(handles);
	return status;
}

const VOID *find_fdt()
{
	for (UINTN i = 0; i < g_system->NumberOfTableEntries; ++i) {
		const EFI_CONFIGURATION_TABLE *entry = &g_system->ConfigurationTable[i];
		if (EFI_MEM(memcmp)(&entry->VendorGuid, &EFI_DTB_TABLE_GUID, sizeof(EFI_GUID)) ==
		    0) {
			return entry->VendorTable;
		}
	}
	return nullptr;
}

void dt_load(const CHAR16 *rest)
{
	EFI_DT_FIXUP_PROTOCOL *fixup = nullptr;
	EFI_STATUS status = g_boot->LocateProtocol(&EFI_DT_FIXUP_PROTOCOL_GUID, nullptr,
						   reinterpret_cast<VOID **>(&fixup));
	if (status != EFI_SUCCESS) {
		con_print_error(u"Device-tree fix-up protocol not found\r\n");
		return;
	}

	const CHAR16 *name = skip_blanks(rest);

	// Everything acquired from here on is released in the clean-up at the end.
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system = nullptr;
	EFI_FILE_PROTOCOL *root = nullptr;
	EFI_FILE_PROTOCOL *file = nullptr;
	EFI_FILE_INFO *info = nullptr;
	UINTN size = 0;
	UINTN pages = 0;
	EFI_PHYSICAL_ADDRESS tree = 0;

	if (open_boot_volume(&file_system) != EFI_SUCCESS)
		goto cleanup;

	if (file_system->OpenVolume(file_system, &root) != EFI_SUCCESS) {
		root = nullptr;
		con_print_error(u"Failed to open volume\r\n");
		goto cleanup;
	}

	if (root->Open(root, &file, name, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
		file = nullptr;
		con_print_error(u"File not found\r\n");
		goto cleanup;
	}

	size = 0;
	if (file->GetInfo(file, &EFI_FILE_INFO_GUID, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
		con_print_error(u"Can't get file info size\r\n");
		goto cleanup;
	}
	if (g_boot->AllocatePool(EfiLoaderData, size, reinterpret_cast<VOID **>(&info)) !=
	    EFI_SUCCESS) {
		info = nullptr;
		con_print_error(u"Out of memory\r\n");
		goto cleanup;
	}
	if (file->GetInfo(file, &EFI_FILE_INFO_GUID, &size, info) != EFI_SUCCESS) {
		con_print_error(u"Can't get file info\r\n");
		goto cleanup;
	}

	size = info->FileSize;
	pages = page_count(size);
	// Whatever FreePool answers, the buffer is not ours to release again.
	status = g_boot->FreePool(info);
	info = nullptr;
	if (status != EFI_SUCCESS)
		con_print_error(u"Can't free memory pool\r\n");

	if (g_boot->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, pages, &tree) !=
	    EFI_SUCCESS) {
		tree = 0;
		con_print_error(u"Out of memory\r\n");
		goto cleanup;
	}
	if (file->Read(file, &size, as_pointer(tree)) != EFI_SUCCESS) {
		con_print_error(u"Can't read file\r\n");
		goto cleanup;
	}

	// The protocol is given the bytes read, not the page-rounded allocation.
	status = fixup->Fixup(fixup, as_pointer(tree), &size, fixup_flags);
	if (status == EFI_BUFFER_TOO_SMALL) {
		// One retry, with as many pages as the protocol asked for. The old pages
		// are gone either way once FreePages has been asked.
		if (g_boot->FreePages(tree, pages) != EFI_SUCCESS) {
			con_print_error(u"Can't free memory pages\r\n");
		}
		tree = 0;
		pages = page_count(size);
		if (g_boot->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, pages, &tree) !=
		    EFI_SUCCESS) {
			tree = 0;
			con_print_error(u"Out of memory\r\n");
			goto cleanup;
		}
		if (file->SetPosition(file, 0) != EFI_SUCCESS) {
			con_print_error(u"Can't position file\r\n");
			goto cleanup;
		}
		if (file->Read(file, &size, as_pointer(tree)) != EFI_SUCCESS) {
			con_print_error(u"Can't read file\r\n");
			goto cleanup;
		}
		size = pages * EFI_PAGE_SIZE;
		status = fixup->Fixup(fixup, as_pointer(tree), &size, fixup_flags);
	}

	if (status == EFI_SUCCESS) {
		con_print(u"device-tree installed\r\n");
		// The Devicetree table now refers to these pages: they stay allocated
		// for as long as the firmware runs.
		tree = 0;
	} else {
		con_print_error(u"Device-tree fix-up failed\r\n");
	}

cleanup:
	if (info != nullptr) {
		if (g_boot->FreePool(info) != EFI_SUCCESS)
			con_print_error(u"Can't free memory pool\r\n");
	}
	if (tree != 0) {
		if (g_boot->FreePages(tree, pages) != EFI_SUCCESS) {
			con_print_error(u"Can't free memory pages\r\n");
		}
	}
	if (file != nullptr) {
		if (file->Close(file) != EFI_SUCCESS)
			con_print_error(u"Can't close file\r\n");
	}
	if (root != nullptr) {
		if (root->Close(root) != EFI_SUCCESS)
			con_print_error(u"Can't close volume\r\n");
	}
}

void dt_save(const CHAR16 *rest)
{
	const VOID *tree = find_fdt();
	if (tree == nullptr) {
		con_print_error(u"DTB not found\r\n");
		return;
	}
	if (read_be32(tree) != fdt_magic) {
		con_print_error(u"Wrong device tree magic\r\n");
		return;
	}
	UINTN size = read_be32(static_cast<const UINT8 *>(tree) + 4);

	const CHAR16 *name = skip_blanks(rest);

	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system = nullptr;
	if (open_boot_volume(&file_system) != EFI_SUCCESS)
		return;

	EFI_FILE_PROTOCOL *root = nullptr;
	if (file_system->OpenVolume(file_system, &root) != EFI_SUCCESS) {
		con_print_error(u"Failed to open volume\r\n");
		return;
	}

	write_file_confirmed(root, name, tree, size);
}
