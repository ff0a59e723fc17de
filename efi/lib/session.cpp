// SPDX-License-Identifier: BSD-2-Clause
#include "lib/session.h"

session start_session(EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
	// Colours stay on until the shell reads its options: an image started a
	// second time does not inherit the choice.
	const console con = {system->ConOut, system->ConIn, system->BootServices, false};
	return {image, system, system->BootServices, con};
}

EFI_STATUS open_loaded_image(const session &s, EFI_LOADED_IMAGE_PROTOCOL **loaded)
{
	EFI_STATUS status = get_protocol(s, s.image, EFI_LOADED_IMAGE_PROTOCOL_GUID, loaded);
	if (status != EFI_SUCCESS)
		con_print_error(s.con, u"Loaded image protocol not found\r\n");
	return status;
}

const VOID *read_load_options(const session &s, UINT32 *size)
{
	EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
	if (open_loaded_image(s, &loaded) != EFI_SUCCESS)
		return nullptr;
	if (loaded->LoadOptionsSize == 0)
		return nullptr;
	*size = loaded->LoadOptionsSize;
	return loaded->LoadOptions;
}
