/* SPDX-License-Identifier: BSD-2-Clause */
// Our own UEFI declarations, written from the UEFI standard: everything the
// two applications and the fake firmware of the host tests share.
#pragma once

#include "efi_types.h"
#include "efi_system.h"
#include "efi_protocols.h"
