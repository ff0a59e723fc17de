// SPDX-License-Identifier: BSD-2-Clause
#include "lib/files.h"

namespace {

// Waits for a key that answers the overwrite question. Other keys are
// ignored and nothing is echoed.
bool confirm_overwrite(const console &con)
{
	con_print(con, u"Overwrite existing file (y/n)? ");
	con_reset_input(con);
	bool accepted = false;
	for (;;) {
		EFI_INPUT_KEY key = con_read_key(con);
		if (key.ScanCode == SCAN_ESC)
			break;
		CHAR16 c = key.UnicodeChar | 0x20;
		if (c == u'n')
			break;
		if (c == u'y') {
			accepted = true;
			break;
		}
	}
	con_print(con, u"\r\n");
	return accepted;
}

constexpr UINT64 create_mode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_READ;

// The file is absent, or the user agreed to overwrite it.
bool may_write(const console &con, EFI_FILE_PROTOCOL *root, const CHAR16 *name)
{
	EFI_FILE_PROTOCOL *file = nullptr;
	// A file that cannot be opened for reading counts as absent.
	if (root->Open(root, &file, name, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS)
		return true;
	file->Close(file);
	return confirm_overwrite(con);
}

// Opening an existing file for writing keeps its length, so a longer old
// file would keep its tail behind the new data. The file is therefore
// deleted and created afresh, also when the probe above failed on a file
// that is there after all. Delete closes the handle whatever it answers;
// its warning means the old file is still there.
EFI_STATUS create_afresh(EFI_FILE_PROTOCOL *root, const CHAR16 *name, EFI_FILE_PROTOCOL **file)
{
	EFI_STATUS status = root->Open(root, file, name, create_mode, EFI_FILE_ARCHIVE);
	if (status != EFI_SUCCESS)
		return status;
	status = (*file)->Delete(*file);
	*file = nullptr;
	if (status != EFI_SUCCESS)
		return status;
	return root->Open(root, file, name, create_mode, EFI_FILE_ARCHIVE);
}

// A firmware that claims success for a short write has still not saved the
// data.
bool write_all(EFI_FILE_PROTOCOL *file, const VOID *data, UINTN size)
{
	UINTN written = size;
	return file->Write(file, &written, data) == EFI_SUCCESS && written == size;
}

} // namespace

EFI_STATUS open_root(const console &con, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system,
		     EFI_FILE_PROTOCOL **root)
{
	EFI_STATUS status = file_system->OpenVolume(file_system, root);
	if (status != EFI_SUCCESS) {
		*root = nullptr;
		con_print_error(con, u"Failed to open volume\r\n");
	}
	return status;
}

void write_file_confirmed(const console &con, EFI_FILE_PROTOCOL *root, const CHAR16 *name,
			  const VOID *data, UINTN size)
{
	if (!may_write(con, root, name)) {
		root->Close(root);
		con_print_error(con, u"Aborted by user\r\n");
		return;
	}

	EFI_FILE_PROTOCOL *file = nullptr;
	if (create_afresh(root, name, &file) != EFI_SUCCESS) {
		con_print_error(con, u"Failed to open file\r\n");
		root->Close(root);
		return;
	}

	bool saved = write_all(file, data, size);
	if (!saved)
		con_print_error(con, u"Failed to write file\r\n");
	file->Close(file);
	root->Close(root);

	if (saved) {
		con_print(con, name);
		con_print(con, u" written\r\n");
	}
}
