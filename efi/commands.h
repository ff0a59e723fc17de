// The commands that the shell dispatches to, one set per application.
#pragma once

#include "lib/console.h"

#if defined(BW_DTSHELL)
void dt_load(const CHAR16 *rest);
void dt_save(const CHAR16 *rest);
EFI_STATUS open_boot_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL **file_system);
const VOID *find_fdt();
#else
EFI_STATUS fetch_initrd(EFI_PHYSICAL_ADDRESS *address, UINTN *size, UINTN *pages);
void rd_load();
void rd_save(const CHAR16 *rest);
#endif
