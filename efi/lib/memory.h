/* SPDX-License-Identifier: BSD-2-Clause */
// Memory: the routines that a freestanding build must provide, and page
// arithmetic for the firmware's page allocations.
#pragma once

#include "efi.h"

// The compiler may emit calls to these four for copies and clears of its
// own, so the images define them under their C names; on the host they carry
// a prefix (EFI_MEM, efi_types.h).
extern "C" {
int EFI_MEM(memcmp)(const void *a, const void *b, UINTN n);
void *EFI_MEM(memmove)(void *dst, const void *src, UINTN n);
void *EFI_MEM(memcpy)(void *dst, const void *src, UINTN n);
void *EFI_MEM(memset)(void *dst, int value, UINTN n);
}

// Byte counts rounded up to whole 4096-byte pages, without overflowing near
// the top of the range.
inline UINTN page_count(UINTN bytes)
{
	return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0 ? 1 : 0);
}

// Pages are identity-mapped while boot services run.
inline VOID *as_pointer(EFI_PHYSICAL_ADDRESS address)
{
	return reinterpret_cast<VOID *>(static_cast<UINTN>(address));
}
