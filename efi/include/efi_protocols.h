/* SPDX-License-Identifier: BSD-2-Clause */
// Protocols and GUIDs beyond the console: Loaded Image, Simple File System
// and the file protocol, Load File2, device paths, the configuration tables
// and the firmware's device-tree fix-up protocol.
#pragma once

#include "efi_system.h"

inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
	0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
	0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_FILE_INFO_GUID = {
	0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_SYSTEM_PARTITION_GUID = {
	0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
	0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};
inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
	0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};
// Not a UEFI standard protocol: offered by firmware that fixes up and
// installs device trees for the loaders it starts.
inline constexpr EFI_GUID EFI_DT_FIXUP_PROTOCOL_GUID = {
	0xE617D64C, 0xFE08, 0x46DA, {0xF4, 0xDC, 0xBB, 0xD5, 0x87, 0x0C, 0x73, 0x00}};
// Vendor GUID of the media device path on which Load File2 offers the
// initial RAM disk to operating system loaders.
inline constexpr EFI_GUID LINUX_INITRD_MEDIA_GUID = {
	0x5568E427, 0x68FC, 0x4F3D, {0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}};

// Device path node header; the length is stored little-endian as two bytes
// because nodes are packed without alignment.
struct EFI_DEVICE_PATH_PROTOCOL {
	UINT8 Type;
	UINT8 SubType;
	UINT8 Length[2];
};

#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_VENDOR_DP 0x03
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF

struct EFI_LOADED_IMAGE_PROTOCOL {
	UINT32 Revision;
	EFI_HANDLE ParentHandle;
	EFI_SYSTEM_TABLE *SystemTable;
	EFI_HANDLE DeviceHandle;
	EFI_DEVICE_PATH_PROTOCOL *FilePath;
	VOID *Reserved;
	UINT32 LoadOptionsSize;
	VOID *LoadOptions;
	VOID *ImageBase;
	UINT64 ImageSize;
	EFI_MEMORY_TYPE ImageCodeType;
	EFI_MEMORY_TYPE ImageDataType;
	VOID *Unload;
};

// File protocol.
#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull
#define EFI_FILE_ARCHIVE 0x0000000000000020ull

struct EFI_FILE_PROTOCOL {
	UINT64 Revision;
	EFI_STATUS(EFIAPI *Open)
	(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
	 UINT64 OpenMode, UINT64 Attributes);
	EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
	EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
	EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
	EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
	EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
	EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
	EFI_STATUS(EFIAPI *GetInfo)
	(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
	VOID *SetInfo;
	VOID *Flush;
};

struct EFI_FILE_INFO {
	UINT64 Size;
	UINT64 FileSize;
	UINT64 PhysicalSize;
	EFI_TIME CreateTime;
	EFI_TIME LastAccessTime;
	EFI_TIME ModificationTime;
	UINT64 Attribute;
	CHAR16 FileName[1];
};
static_assert(__builtin_offsetof(EFI_FILE_INFO, FileName) == 80, "File Info name at 80");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
	UINT64 Revision;
	EFI_STATUS(EFIAPI *OpenVolume)
	(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

// Load File2: LoadFile with a null buffer answers EFI_BUFFER_TOO_SMALL and
// the size needed.
struct EFI_LOAD_FILE2_PROTOCOL {
	EFI_STATUS(EFIAPI *LoadFile)
	(EFI_LOAD_FILE2_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
	 BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
};

// Device-tree fix-up protocol: EFI_SUCCESS means the tree was fixed up and
// installed as the Devicetree table; EFI_BUFFER_TOO_SMALL leaves the size
// needed in *BufferSize.
struct EFI_DT_FIXUP_PROTOCOL {
	UINT64 Revision;
	EFI_STATUS(EFIAPI *Fixup)
	(EFI_DT_FIXUP_PROTOCOL *This, VOID *Fdt, UINTN *BufferSize, UINT32 Flags);
};
