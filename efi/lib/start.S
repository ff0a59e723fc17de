/* SPDX-License-Identifier: BSD-2-Clause */
// PE32+ header of the UEFI applications for 64-bit Arm.
//
// The header fills the first 0x200 bytes of the image; the code begins right
// behind it, entry point first. The whole image past the header is described
// as one section, ".text", that holds code, read-only data, the dynamic
// section and the zero-initialised globals. A second, empty ".reloc" section
// is listed so that loaders that look for one find it; the base relocation
// directory stays empty because the image relocates itself.
//
// Sizes come from the linker script: bw_text_size is the length of the
// section, a multiple of 0x200, and bw_image_size is 0x200 more.

	.section .header, "a"
	.globl	bw_image_base
bw_image_base:
	// DOS header: only the signature, the Arm64 image magic and the offset
	// of the PE signature are set.
	.ascii	"MZ"
	.fill	0x36, 1, 0
	.long	0x644D5241		// 0x38: "ARM\x64"
	.long	pe_signature - bw_image_base	// 0x3C

pe_signature:
	.ascii	"PE\0\0"

	// COFF file header
	.short	0xAA64			// Machine: AArch64
	.short	2			// NumberOfSections
	.long	0			// TimeDateStamp
	.long	0			// PointerToSymbolTable
	.long	0			// NumberOfSymbols
	.short	optional_header_end - optional_header	// SizeOfOptionalHeader
	.short	0x020E			// executable; line numbers, local
					// symbols and debug information stripped

optional_header:
	.short	0x20B			// PE32+
	.byte	2			// MajorLinkerVersion
	.byte	20			// MinorLinkerVersion
	.long	bw_text_size		// SizeOfCode
	.long	0			// SizeOfInitializedData
	.long	0			// SizeOfUninitializedData
	.long	0x200			// AddressOfEntryPoint: app_entry
	.long	0x200			// BaseOfCode

	.quad	0			// ImageBase
	.long	0x200			// SectionAlignment
	.long	0x200			// FileAlignment
	.short	0, 0			// Major/MinorOperatingSystemVersion
	.short	0, 0			// Major/MinorImageVersion
	.short	0, 0			// Major/MinorSubsystemVersion
	.long	0			// Win32VersionValue
	.long	bw_image_size		// SizeOfImage
	.long	0x200			// SizeOfHeaders
	.long	0			// CheckSum
	.short	BW_EFI_SUBSYSTEM	// Subsystem: 10 EFI application,
					// 11 boot-service driver
	.short	0			// DllCharacteristics
	.quad	0			// SizeOfStackReserve
	.quad	0			// SizeOfStackCommit
	.quad	0			// SizeOfHeapReserve
	.quad	0			// SizeOfHeapCommit
	.long	0			// LoaderFlags
	.long	6			// NumberOfRvaAndSizes

	// Export, import, resource, exception, certificate and base relocation
	// directories: all empty.
	.fill	6 * 8, 1, 0
optional_header_end:

	// Section table
	.ascii	".reloc\0\0"
	.long	0			// VirtualSize
	.long	0			// VirtualAddress
	.long	0			// SizeOfRawData
	.long	0			// PointerToRawData
	.long	0			// PointerToRelocations
	.long	0			// PointerToLinenumbers
	.short	0			// NumberOfRelocations
	.short	0			// NumberOfLinenumbers
	.long	0x42100040		// initialised data, 1-byte alignment,
					// discardable, readable

	.ascii	".text\0\0\0"
	.long	bw_text_size		// VirtualSize
	.long	0x200			// VirtualAddress
	.long	bw_text_size		// SizeOfRawData
	.long	0x200			// PointerToRawData
	.long	0			// PointerToRelocations
	.long	0			// PointerToLinenumbers
	.short	0			// NumberOfRelocations
	.short	0			// NumberOfLinenumbers
	.long	0xE0500020		// code, 16-byte alignment, execute,
					// read, write

	// The rest of the header, up to the code, is no-operation instructions.
	.if	. - bw_image_base != 0x148
	.error	"section table must end at 0x148"
	.endif
	.rept	(0x200 - 0x148) / 4
	.inst	0xD503201F
	.endr
	// The linker script places app_entry right here, at 0x200.
