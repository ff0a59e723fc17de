/* SPDX-License-Identifier: BSD-2-Clause */
// Basic UEFI types and status codes, as the UEFI standard defines them for
// 64-bit Arm. Built only on the compiler's own type macros so that the image
// needs no C library headers; the same header serves the host build.
#pragma once

// What tells an image (freestanding) from the host build of the same sources
// for the tests, kept to this one place.
#if __STDC_HOSTED__
// The C library owns the names of the memory routines (lib/memory.h): ours
// carry a prefix, and the tests call them under it.
#define EFI_MEM(name) efi_##name
#else
// Everything an image refers to lives inside the image. Hidden visibility
// lets the compiler reach it PC-relatively instead of through a GOT, which
// would need relocating.
#pragma GCC visibility push(hidden)
// The compiler may call these for copies and clears of its own.
#define EFI_MEM(name) name
#endif

typedef __UINT8_TYPE__ UINT8;
typedef __UINT16_TYPE__ UINT16;
typedef __INT16_TYPE__ INT16;
typedef __UINT32_TYPE__ UINT32;
typedef __UINT64_TYPE__ UINT64;
typedef __INT64_TYPE__ INT64;
typedef __UINTPTR_TYPE__ UINTN;
typedef __INTPTR_TYPE__ INTN;
typedef bool BOOLEAN;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(UINTN) == 8, "UEFI on 64-bit Arm: UINTN is 64 bits");
static_assert(sizeof(BOOLEAN) == 1, "BOOLEAN is one byte");

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

// The firmware calls use the platform's standard calling convention on
// 64-bit Arm; the host build talks to a fake firmware compiled alike.
#define EFIAPI

#define EFI_ERROR_BIT (static_cast<EFI_STATUS>(1) << 63)
#define EFIERR(code) (EFI_ERROR_BIT | static_cast<EFI_STATUS>(code))

#define EFI_SUCCESS static_cast<EFI_STATUS>(0)
#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_VOLUME_FULL EFIERR(11)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)
#define EFI_WARN_DELETE_FAILURE static_cast<EFI_STATUS>(2)

struct EFI_GUID {
	UINT32 Data1;
	UINT16 Data2;
	UINT16 Data3;
	UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

struct EFI_TABLE_HEADER {
	UINT64 Signature;
	UINT32 Revision;
	UINT32 HeaderSize;
	UINT32 CRC32;
	UINT32 Reserved;
};

struct EFI_TIME {
	UINT16 Year;
	UINT8 Month;
	UINT8 Day;
	UINT8 Hour;
	UINT8 Minute;
	UINT8 Second;
	UINT8 Pad1;
	UINT32 Nanosecond;
	UINT16 TimeZone;
	UINT8 Daylight;
	UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");

// Memory allocation.
enum EFI_ALLOCATE_TYPE : UINT32 {
	AllocateAnyPages = 0,
	AllocateMaxAddress = 1,
	AllocateAddress = 2,
};

enum EFI_MEMORY_TYPE : UINT32 {
	EfiReservedMemoryType = 0,
	EfiLoaderCode = 1,
	EfiLoaderData = 2,
	EfiBootServicesCode = 3,
	EfiBootServicesData = 4,
	EfiRuntimeServicesCode = 5,
	EfiRuntimeServicesData = 6,
	EfiConventionalMemory = 7,
	EfiUnusableMemory = 8,
	EfiACPIReclaimMemory = 9,
};

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
	AllHandles = 0,
	ByRegisterNotify = 1,
	ByProtocol = 2,
};

#define EFI_PAGE_SIZE 4096u

#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002u
