// Saving a buffer to a file, shared by dtshell and rdshell.

#include "lib/console.h"

namespace {

// Waits for a key that answers the overwrite question. Other keys are
// ignored and nothing is echoed.
bool confirm_overwrite()
{
	con_print(u"Overwrite existing file (y/n)? ");
	con_reset_input();
	bool accepted = false;
	for (;;) {
		EFI_INPUT_KEY key = con_read_key();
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
	con_print(u"\r\n");
	return accepted;
}

constexpr UINT64 create_mode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_READ;

} // namespace

void write_file_confirmed(EFI_FILE_PROTOCOL *root, const CHAR16 *name, const VOID *data, UINTN size)
{
	EFI_FILE_PROTOCOL *file = nullptr;

	// A file that cannot be opened for reading counts as absent.
	bool exists = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0) == EFI_SUCCESS;
	if (exists) {
		file->Close(file);
		file = nullptr;
		if (!confirm_overwrite()) {
			root->Close(root);
			con_print_error(u"Aborted by user\r\n");
			return;
		}
	}

	// Opening an existing file for writing keeps its length, so a longer old
	// file would keep its tail behind the new data. The file is therefore
	// deleted and created afresh, also when the probe above failed on a file
	// that is there after all. Delete closes the handle whatever it answers;
	// its warning means the old file is still there.
	EFI_STATUS status = root->Open(root, &file, name, create_mode, EFI_FILE_ARCHIVE);
	if (status == EFI_SUCCESS) {
		status = file->Delete(file);
		file = nullptr;
		if (status == EFI_SUCCESS) {
			status = root->Open(root, &file, name, create_mode, EFI_FILE_ARCHIVE);
		}
	}
	if (status != EFI_SUCCESS) {
		con_print_error(u"Failed to open file\r\n");
		root->Close(root);
		return;
	}

	UINTN written = size;
	status = file->Write(file, &written, data);
	// A firmware that claims success for a short write has still not saved the
	// data.
	bool saved = status == EFI_SUCCESS && written == size;
	if (!saved)
		con_print_error(u"Failed to write file\r\n");

	file->Close(file);
	root->Close(root);

	if (saved) {
		con_print(name);
		con_print(u" written\r\n");
	}
}
