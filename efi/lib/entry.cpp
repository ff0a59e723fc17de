// Entry point of both applications.

#include "lib/image.h"

#if !defined(BW_EFI_HOSTED)
// The linker script places this section first, right behind the PE header.
#define ENTRY_SECTION __attribute__((section(".text.entry")))
#else
#define ENTRY_SECTION
#endif

extern "C" ENTRY_SECTION EFI_STATUS EFIAPI app_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
	// Both addresses are taken PC-relatively, so they are right wherever the
	// firmware loaded the image, before anything is relocated.
	const UINTN base = reinterpret_cast<UINTN>(bw_image_base);
	EFI_STATUS status =
		self_relocate(base, reinterpret_cast<UINTN>(bw_text_end) - base, bw_image_dynamic);
	if (status != EFI_SUCCESS)
		return status;
	return shell_main(image, system);
}
