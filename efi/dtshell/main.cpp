// SPDX-License-Identifier: BSD-2-Clause
// dtshell: load a device tree through the firmware's fix-up protocol, and
// save the installed one.

#include "lib/files.h"
#include "lib/image.h"
#include "lib/memory.h"
#include "lib/shell.h"
#include "lib/text.h"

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

// The image's own device has no file system: fall back to the first EFI
// system partition.
EFI_STATUS open_first_system_partition(const session &s,
				       EFI_SIMPLE_FILE_SYSTEM_PROTOCOL **file_system)
{
	UINTN count = 0;
	EFI_HANDLE *handles = nullptr;
	EFI_STATUS status = s.boot->LocateHandleBuffer(ByProtocol, &EFI_SYSTEM_PARTITION_GUID,
						       nullptr, &count, &handles);
	if (status == EFI_SUCCESS) {
		// An empty list is no partition at all, not a first one to open.
		status = count == 0
				 ? EFI_NOT_FOUND
				 : get_protocol(s, handles[0], EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
						file_system);
	}
	if (status != EFI_SUCCESS)
		con_print_error(s.con, u"Failed to open simple file system protocol\r\n");
	// The answer is the status of the look-up or of the open, not of this
	// release: a failed open must not read as a volume.
	if (handles != nullptr)
		s.boot->FreePool(handles);
	return status;
}

EFI_STATUS open_boot_volume(const session &s, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL **file_system)
{
	EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
	EFI_STATUS status = open_loaded_image(s, &loaded);
	if (status != EFI_SUCCESS)
		return status;
	status = get_protocol(s, loaded->DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
			      file_system);
	if (status == EFI_SUCCESS)
		return EFI_SUCCESS;
	return open_first_system_partition(s, file_system);
}

// load

// What a load holds until it ends, released by release_load on every path.
// A tree that the protocol installed is no longer held: the Devicetree
// table refers to its pages for as long as the firmware runs.
struct tree_load {
	EFI_FILE_PROTOCOL *root = nullptr;
	EFI_FILE_PROTOCOL *file = nullptr;
	EFI_PHYSICAL_ADDRESS tree = 0;
	UINTN pages = 0;
};

bool open_tree_file(const session &s, const CHAR16 *name, tree_load &load)
{
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system = nullptr;
	if (open_boot_volume(s, &file_system) != EFI_SUCCESS)
		return false;
	if (open_root(s.con, file_system, &load.root) != EFI_SUCCESS)
		return false;
	if (load.root->Open(load.root, &load.file, name, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
		load.file = nullptr;
		con_print_error(s.con, u"File not found\r\n");
		return false;
	}
	return true;
}

// The file's size, from its information record: the firmware first answers
// how large a buffer the record needs.
bool file_size(const session &s, EFI_FILE_PROTOCOL *file, UINTN *size)
{
	UINTN info_size = 0;
	if (file->GetInfo(file, &EFI_FILE_INFO_GUID, &info_size, nullptr) != EFI_BUFFER_TOO_SMALL) {
		con_print_error(s.con, u"Can't get file info size\r\n");
		return false;
	}
	EFI_FILE_INFO *info = nullptr;
	if (s.boot->AllocatePool(EfiLoaderData, info_size, reinterpret_cast<VOID **>(&info)) !=
	    EFI_SUCCESS) {
		con_print_error(s.con, u"Out of memory\r\n");
		return false;
	}
	bool known = file->GetInfo(file, &EFI_FILE_INFO_GUID, &info_size, info) == EFI_SUCCESS;
	if (known) {
		*size = info->FileSize;
	} else {
		con_print_error(s.con, u"Can't get file info\r\n");
	}
	// Whatever FreePool answers, the buffer is not ours to release again;
	// the size is known all the same.
	if (s.boot->FreePool(info) != EFI_SUCCESS)
		con_print_error(s.con, u"Can't free memory pool\r\n");
	return known;
}

// The pages are gone either way once FreePages has been asked.
void release_tree(const session &s, tree_load &load)
{
	if (load.tree == 0)
		return;
	if (s.boot->FreePages(load.tree, load.pages) != EFI_SUCCESS)
		con_print_error(s.con, u"Can't free memory pages\r\n");
	load.tree = 0;
}

// Reserved memory, so that an operating system keeps the installed tree.
bool allocate_tree(const session &s, tree_load &load, UINTN bytes)
{
	load.pages = page_count(bytes);
	if (s.boot->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, load.pages, &load.tree) !=
	    EFI_SUCCESS) {
		load.tree = 0;
		con_print_error(s.con, u"Out of memory\r\n");
		return false;
	}
	return true;
}

// Reads up to `*size` bytes of the file into the tree's pages; `*size`
// becomes the bytes read.
bool read_tree(const session &s, const tree_load &load, UINTN *size)
{
	if (load.file->Read(load.file, size, as_pointer(load.tree)) != EFI_SUCCESS) {
		con_print_error(s.con, u"Can't read file\r\n");
		return false;
	}
	return true;
}

// The file in freshly allocated pages; `*size` becomes the bytes read.
bool load_tree_file(const session &s, tree_load &load, UINTN *size)
{
	return file_size(s, load.file, size) && allocate_tree(s, load, *size) &&
	       read_tree(s, load, size);
}

// Gives up the pages the protocol found too small and reads the file again,
// from its start, into as many pages as the protocol asked bytes for.
bool grow_tree(const session &s, tree_load &load, UINTN needed)
{
	release_tree(s, load);
	if (!allocate_tree(s, load, needed))
		return false;
	if (load.file->SetPosition(load.file, 0) != EFI_SUCCESS) {
		con_print_error(s.con, u"Can't position file\r\n");
		return false;
	}
	return read_tree(s, load, &needed);
}

EFI_STATUS call_fixup(EFI_DT_FIXUP_PROTOCOL *fixup, const tree_load &load, UINTN *size)
{
	return fixup->Fixup(fixup, as_pointer(load.tree), size, fixup_flags);
}

// The size given to Fixup is the buffer that the protocol may fill. The
// first call offers the bytes read and no more, so that a protocol that needs
// no room leaves the tree as long as the file. One that needs room answers
// how many bytes; the one retry then offers the whole of the pages allocated
// for that many, which hold at least as many.
void install_tree(const session &s, EFI_DT_FIXUP_PROTOCOL *fixup, tree_load &load, UINTN size)
{
	EFI_STATUS status = call_fixup(fixup, load, &size);
	if (status == EFI_BUFFER_TOO_SMALL) {
		if (!grow_tree(s, load, size))
			return;
		size = load.pages * EFI_PAGE_SIZE;
		status = call_fixup(fixup, load, &size);
	}
	if (status != EFI_SUCCESS) {
		con_print_error(s.con, u"Device-tree fix-up failed\r\n");
		return;
	}
	con_print(s.con, u"device-tree installed\r\n");
	load.tree = 0;
}

void release_load(const session &s, tree_load &load)
{
	release_tree(s, load);
	if (load.file != nullptr && load.file->Close(load.file) != EFI_SUCCESS)
		con_print_error(s.con, u"Can't close file\r\n");
	if (load.root != nullptr && load.root->Close(load.root) != EFI_SUCCESS)
		con_print_error(s.con, u"Can't close volume\r\n");
}

void dt_load(const session &s, const CHAR16 *rest)
{
	EFI_DT_FIXUP_PROTOCOL *fixup = nullptr;
	if (s.boot->LocateProtocol(&EFI_DT_FIXUP_PROTOCOL_GUID, nullptr,
				   reinterpret_cast<VOID **>(&fixup)) != EFI_SUCCESS) {
		con_print_error(s.con, u"Device-tree fix-up protocol not found\r\n");
		return;
	}
	tree_load load;
	UINTN size = 0;
	if (open_tree_file(s, skip_blanks(rest), load) && load_tree_file(s, load, &size))
		install_tree(s, fixup, load, size);
	release_load(s, load);
}

// save

const VOID *find_fdt(const session &s)
{
	for (UINTN i = 0; i < s.system->NumberOfTableEntries; ++i) {
		const EFI_CONFIGURATION_TABLE *entry = &s.system->ConfigurationTable[i];
		if (EFI_MEM(memcmp)(&entry->VendorGuid, &EFI_DTB_TABLE_GUID, sizeof(EFI_GUID)) ==
		    0) {
			return entry->VendorTable;
		}
	}
	return nullptr;
}

void dt_save(const session &s, const CHAR16 *rest)
{
	const VOID *tree = find_fdt(s);
	if (tree == nullptr) {
		con_print_error(s.con, u"DTB not found\r\n");
		return;
	}
	if (read_be32(tree) != fdt_magic) {
		con_print_error(s.con, u"Wrong device tree magic\r\n");
		return;
	}
	UINTN size = read_be32(static_cast<const UINT8 *>(tree) + 4);

	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system = nullptr;
	if (open_boot_volume(s, &file_system) != EFI_SUCCESS)
		return;
	EFI_FILE_PROTOCOL *root = nullptr;
	if (open_root(s.con, file_system, &root) != EFI_SUCCESS)
		return;
	write_file_confirmed(s.con, root, skip_blanks(rest), tree, size);
}

} // namespace

EFI_STATUS app_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
	const shell_command commands[] = {
		{u"load ", dt_load, u"load <dtb> - load device-tree from file\r\n"},
		{u"save ", dt_save, u"save <dtb> - save device-tree to file\r\n"},
	};
	const shell_description shell = {
		.banner = u"DTB Dump\r\n========\r\n\r\n",
		.screen_color = EFI_LIGHTBLUE,
		.color_option = false,
		.reset_input_first = false,
		.commands = commands,
		.command_count = sizeof(commands) / sizeof(commands[0]),
		.exit_help = u"exit       - exit the shell\r\n",
	};
	return run_shell(shell, image, system);
}
