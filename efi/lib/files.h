/* SPDX-License-Identifier: BSD-2-Clause */
// Files on a volume: opening its root directory, and saving a buffer there
// with the user's leave to overwrite.
#pragma once

#include "lib/console.h"

// The root directory of the file system, null (and reported) on failure.
EFI_STATUS open_root(const console &con, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system,
		     EFI_FILE_PROTOCOL **root);

// Saves a buffer under a file name in the given root directory, asking
// before an existing file is overwritten. Prints every outcome and closes the
// root directory on every path.
void write_file_confirmed(const console &con, EFI_FILE_PROTOCOL *root, const CHAR16 *name,
			  const VOID *data, UINTN size);
