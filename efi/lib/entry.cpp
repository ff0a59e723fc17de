// SPDX-License-Identifier: BSD-2-Clause
// Entry point of every image: relocate, then run the application.

#include "lib/image.h"

// The linker script places this section first, right behind the PE header.
extern "C" __attribute__((section(".text.entry"))) EFI_STATUS EFIAPI
app_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
	// Both addresses are taken PC-relatively, so they are right wherever the
	// firmware loaded the image, before anything is relocated.
	const UINTN base = reinterpret_cast<UINTN>(bw_image_base);
	EFI_STATUS status =
		self_relocate(base, reinterpret_cast<UINTN>(bw_text_end) - base, bw_image_dynamic);
	if (status != EFI_SUCCESS)
		return status;
	return app_main(image, system);
}
