/* SPDX-License-Identifier: BSD-2-Clause */
// What a running application holds of the firmware: its own image handle,
// the system table, the boot services and the console. Built once at the
// start of the shell and handed to every command.
#pragma once

#include "lib/console.h"

struct session {
	EFI_HANDLE image;
	EFI_SYSTEM_TABLE *system;
	EFI_BOOT_SERVICES *boot;
	console con;
};

session start_session(EFI_HANDLE image, EFI_SYSTEM_TABLE *system);

// A protocol of a handle, looked up without opening it on anyone's behalf:
// nothing is to be closed again.
template <typename Protocol>
EFI_STATUS get_protocol(const session &s, EFI_HANDLE handle, const EFI_GUID &guid,
			Protocol **protocol)
{
	return s.boot->OpenProtocol(handle, &guid, reinterpret_cast<VOID **>(protocol), nullptr,
				    nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// The Loaded Image protocol of the application; its absence is reported.
EFI_STATUS open_loaded_image(const session &s, EFI_LOADED_IMAGE_PROTOCOL **loaded);
// The load options of the image and their size in bytes, or null when there
// are none or the Loaded Image protocol is missing (which is reported).
const VOID *read_load_options(const session &s, UINT32 *size);
