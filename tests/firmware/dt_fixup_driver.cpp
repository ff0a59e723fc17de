// SPDX-License-Identifier: BSD-2-Clause
// A boot-service driver for the firmware tests only. The firmware that the
// tests run on offers no device-tree fix-up protocol, so dtshell's load could
// only ever report that it is missing; this driver installs one. Its fix-up
// checks the tree, asks once for room to grow, then lets the tree take the
// whole buffer (totalsize grows, the new room zero-filled) and installs it as
// the Devicetree configuration table. The tests know that rule and so can
// tell, byte for byte, what dtshell must save afterwards.
//
// Built with the applications' start-up code: app_entry relocates the image
// and calls app_main, which here only installs the protocol and returns,
// leaving the driver resident.

#include "lib/image.h"

namespace {

// Room asked for beyond the tree's own size.
constexpr UINTN fixup_room = 0x2000;
constexpr UINT32 fdt_magic = 0xd00dfeed;
constexpr UINT32 fdt_end_token = 0x00000009;
constexpr UINTN fdt_header_size = 40;
// Flags dtshell passes: apply every fix-up and install the tree.
constexpr UINT32 expected_flags = 7;
constexpr UINT32 native_interface = 0;

// The two boot services that only this driver calls; the shared
// declarations keep their slots untyped.
using install_protocol_fn = EFI_STATUS(EFIAPI *)(EFI_HANDLE *handle, const EFI_GUID *protocol,
						 UINT32 interface_type, VOID *interface);
using install_table_fn = EFI_STATUS(EFIAPI *)(const EFI_GUID *guid, VOID *table);

EFI_BOOT_SERVICES *g_boot_services;
// Filled in at run time: a function address in static data would need a
// relocation, which the link refuses.
EFI_DT_FIXUP_PROTOCOL g_fixup_protocol;

UINT32 get_be32(const UINT8 *p)
{
	return static_cast<UINT32>(p[0]) << 24 | static_cast<UINT32>(p[1]) << 16 |
	       static_cast<UINT32>(p[2]) << 8 | p[3];
}

void put_be32(UINT8 *p, UINT32 value)
{
	p[0] = static_cast<UINT8>(value >> 24);
	p[1] = static_cast<UINT8>(value >> 16);
	p[2] = static_cast<UINT8>(value >> 8);
	p[3] = static_cast<UINT8>(value);
}

// A block [offset, offset + size) inside the tree.
bool block_inside(UINT32 offset, UINT32 size, UINT32 total)
{
	return offset >= fdt_header_size && offset <= total && size <= total - offset;
}

// The header is sound and every block lies inside the totalsize bytes, which
// the buffer holds; the structure block ends with its end token.
bool tree_is_sound(const UINT8 *fdt, UINTN buffer_size)
{
	if (buffer_size < fdt_header_size || get_be32(fdt) != fdt_magic)
		return false;
	UINT32 total = get_be32(fdt + 4);
	UINT32 off_struct = get_be32(fdt + 8);
	UINT32 off_strings = get_be32(fdt + 12);
	UINT32 off_rsvmap = get_be32(fdt + 16);
	UINT32 last_compatible = get_be32(fdt + 24);
	UINT32 size_strings = get_be32(fdt + 32);
	UINT32 size_struct = get_be32(fdt + 36);
	if (total < fdt_header_size || total > buffer_size || last_compatible > 17)
		return false;
	if (!block_inside(off_rsvmap, 16, total))
		return false;
	if (!block_inside(off_strings, size_strings, total))
		return false;
	if (size_struct < 4 || !block_inside(off_struct, size_struct, total))
		return false;
	return get_be32(fdt + off_struct + size_struct - 4) == fdt_end_token;
}

EFI_STATUS EFIAPI dt_fixup(EFI_DT_FIXUP_PROTOCOL * /*self*/, VOID *fdt, UINTN *buffer_size,
			   UINT32 flags)
{
	if (fdt == nullptr || buffer_size == nullptr || flags != expected_flags) {
		return EFI_INVALID_PARAMETER;
	}
	UINT8 *tree = static_cast<UINT8 *>(fdt);
	if (!tree_is_sound(tree, *buffer_size))
		return EFI_INVALID_PARAMETER;

	UINTN total = get_be32(tree + 4);
	UINTN needed = total + fixup_room;
	if (*buffer_size < needed) {
		*buffer_size = needed;
		return EFI_BUFFER_TOO_SMALL;
	}
	if (*buffer_size > 0xFFFFFFFFu)
		return EFI_INVALID_PARAMETER;

	for (UINTN i = total; i < *buffer_size; ++i)
		tree[i] = 0;
	put_be32(tree + 4, static_cast<UINT32>(*buffer_size));

	auto install_table =
		reinterpret_cast<install_table_fn>(g_boot_services->InstallConfigurationTable);
	return install_table(&EFI_DTB_TABLE_GUID, fdt);
}

} // namespace

EFI_STATUS app_main(EFI_HANDLE /*image*/, EFI_SYSTEM_TABLE *system)
{
	g_boot_services = system->BootServices;
	g_fixup_protocol.Revision = 0x00010000;
	g_fixup_protocol.Fixup = dt_fixup;

	auto install_protocol =
		reinterpret_cast<install_protocol_fn>(g_boot_services->InstallProtocolInterface);
	EFI_HANDLE handle = nullptr;
	return install_protocol(&handle, &EFI_DT_FIXUP_PROTOCOL_GUID, native_interface,
				&g_fixup_protocol);
}
