/* SPDX-License-Identifier: BSD-2-Clause */
// The image's view of itself: its first byte, its dynamic section and the
// start-up routines that relocate it before the application runs.
#pragma once

#include "efi.h"

// ELF64 dynamic entry and relocation record, as the linker writes them.
struct elf64_dyn {
	INT64 d_tag;
	UINT64 d_val;
};

struct elf64_rela {
	UINT64 r_offset;
	UINT64 r_info;
	INT64 r_addend;
};

#define DT_NULL 0
#define DT_RELA 7
#define DT_RELASZ 8
#define DT_RELAENT 9
#define R_AARCH64_RELATIVE 1027

extern "C" {
// The "MZ" header at the image's first byte, and the dynamic section ended by
// a DT_NULL entry. In the image the start-up assembly and the linker script
// define them; the host tests provide their own.
extern unsigned char bw_image_base[];
extern elf64_dyn bw_image_dynamic[];
// One past the image's last byte.
extern unsigned char bw_text_end[];

EFI_STATUS EFIAPI app_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system);
// Applies the RELATIVE entries of the Rela table that `dynamic` names to the
// image of `size` bytes at `base`; EFI_LOAD_ERROR, with nothing written,
// when the table or a word it patches is not inside the image.
EFI_STATUS self_relocate(UINTN base, UINTN size, const elf64_dyn *dynamic);
}

// What app_entry runs once the image is relocated: each image defines it, in
// its own main file.
EFI_STATUS app_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system);
