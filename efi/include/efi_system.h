/* SPDX-License-Identifier: BSD-2-Clause */
// The system table, the boot services and the console protocols.
#pragma once

#include "efi_types.h"

// Declares the binary layouts through which an application reaches the firmware. Calls start from
// EFI_SYSTEM_TABLE, which leads to the console protocols, the boot services and the list of
// configuration tables. The firmware fills these structures in, so the order and width of the
// fields are a contract, and the assertions at the end check a few offsets while compiling.
// Console functions take their own protocol as This; boot services take no such argument.
// EFI_DEVICE_PATH_PROTOCOL is only named here because pointers to it suffice, and efi_protocols.h,
// which defines it, includes this header.
struct EFI_DEVICE_PATH_PROTOCOL;

// Simple Text Input.
struct EFI_INPUT_KEY {
	UINT16 ScanCode;
	CHAR16 UnicodeChar;
};

// Compared with ScanCode, not UnicodeChar: keys without a printable character arrive with
// UnicodeChar zero.
#define SCAN_ESC 0x17

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
	EFI_STATUS(EFIAPI *Reset)
	(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
	// Does not wait: with no key pending it answers EFI_NOT_READY, so callers wait on WaitForKey
	// first.
	EFI_STATUS(EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
	EFI_EVENT WaitForKey;
};

// Simple Text Output. Attributes: foreground in the low nibble, background
// (black here) in bits 4 to 6.
#define EFI_LIGHTGRAY 0x07
// Bit 3 brightens a base colour: blue 0x01 with 0x08 gives 0x09.
#define EFI_LIGHTBLUE 0x09
#define EFI_LIGHTRED 0x0C
#define EFI_WHITE 0x0F

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
	EFI_STATUS(EFIAPI *Reset)
	(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
	EFI_STATUS(EFIAPI *OutputString)
	(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
	EFI_STATUS(EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
	EFI_STATUS(EFIAPI *QueryMode)
	(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
	EFI_STATUS(EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
	EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
	EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
	EFI_STATUS(EFIAPI *SetCursorPosition)
	(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
	EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
	VOID *Mode;
};

// Boot services, in the order of the UEFI standard. Slots this system never
// calls are kept as untyped pointers so that the layout stays exact.
struct EFI_BOOT_SERVICES {
	// The header takes 8 + 4 * 4 = 24 bytes, so the service in slot n, counted from zero, lies at
	// 24 + 8 * n.
	EFI_TABLE_HEADER Hdr;

	VOID *RaiseTPL;
	VOID *RestoreTPL;

	// Pages counts units of 4096 bytes, not bytes. FreePages must be given the count again, so the
	// caller keeps it with the address.
	EFI_STATUS(EFIAPI *AllocatePages)
	(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
	 EFI_PHYSICAL_ADDRESS *Memory);
	EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
	VOID *GetMemoryMap;
	EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
	EFI_STATUS(EFIAPI *FreePool)(VOID *Buffer);

	VOID *CreateEvent;
	VOID *SetTimer;
	EFI_STATUS(EFIAPI *WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
	VOID *SignalEvent;
	VOID *CloseEvent;
	VOID *CheckEvent;

	VOID *InstallProtocolInterface;
	VOID *ReinstallProtocolInterface;
	VOID *UninstallProtocolInterface;
	EFI_STATUS(EFIAPI *HandleProtocol)
	(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
	// Holds a slot of its own; without it each later service would move down by 8 bytes.
	VOID *Reserved;
	VOID *RegisterProtocolNotify;
	VOID *LocateHandle;
	// Moves *DevicePath on to the part of the path that was not matched, so pass a copy of the
	// pointer.
	EFI_STATUS(EFIAPI *LocateDevicePath)
	(const EFI_GUID *Protocol, const EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
	VOID *InstallConfigurationTable;

	VOID *LoadImage;
	VOID *StartImage;
	VOID *Exit;
	VOID *UnloadImage;
	VOID *ExitBootServices;

	VOID *GetNextMonotonicCount;
	VOID *Stall;
	VOID *SetWatchdogTimer;

	VOID *ConnectController;
	VOID *DisconnectController;

	EFI_STATUS(EFIAPI *OpenProtocol)
	(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
	 EFI_HANDLE ControllerHandle, UINT32 Attributes);
	VOID *CloseProtocol;
	VOID *OpenProtocolInformation;

	VOID *ProtocolsPerHandle;
	// The firmware allocates the handle array; the caller releases it with FreePool.
	EFI_STATUS(EFIAPI *LocateHandleBuffer)
	(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
	 UINTN *NoHandles, EFI_HANDLE **Buffer);
	EFI_STATUS(EFIAPI *LocateProtocol)
	(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
	VOID *InstallMultipleProtocolInterfaces;
	VOID *UninstallMultipleProtocolInterfaces;

	EFI_STATUS(EFIAPI *CalculateCrc32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);

	VOID *CopyMem;
	VOID *SetMem;
	VOID *CreateEventEx;
};

struct EFI_CONFIGURATION_TABLE {
	EFI_GUID VendorGuid;
	VOID *VendorTable;
};

struct EFI_SYSTEM_TABLE {
	EFI_TABLE_HEADER Hdr;
	CHAR16 *FirmwareVendor;
	// Four bytes of padding follow, which puts ConsoleInHandle at 40 rather than 36.
	UINT32 FirmwareRevision;
	EFI_HANDLE ConsoleInHandle;
	EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
	EFI_HANDLE ConsoleOutHandle;
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
	EFI_HANDLE StandardErrorHandle;
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
	VOID *RuntimeServices;
	EFI_BOOT_SERVICES *BootServices;
	UINTN NumberOfTableEntries;
	EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// 32 slots precede it: 24 + 256 = 280. A slot lost or added above breaks the build instead of
// calling the wrong service.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 24 + 8 * 32,
	      "OpenProtocol is the 33rd boot service");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 24 + 8 * 40,
	      "CalculateCrc32 is the 41st boot service");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96,
	      "BootServices follows the runtime services pointer");
