/* SPDX-License-Identifier: BSD-2-Clause */
// The two ways pbl_crc32 computes its CRC, named so that the tests and the
// benchmark can hold each against the other; not installed.
#ifndef BOOTWRIGHT_IMAGELIB_CRC32_PATHS_H
#define BOOTWRIGHT_IMAGELIB_CRC32_PATHS_H

#include <cstddef>
#include <cstdint>

namespace bw::crc32 {

// Carries the CRC register `reg` (not complemented) over `len` bytes, eight
// bytes per step through lookup tables. Works on every machine.
uint32_t update_tables(uint32_t reg, const uint8_t *buf, size_t len);

// True when this machine has carry-less multiplication (x86-64 PCLMULQDQ
// with SSSE3); only then may update_clmul run.
bool clmul_available();

// The same as update_tables, folding 64 bytes per step with carry-less
// multiplication.
uint32_t update_clmul(uint32_t reg, const uint8_t *buf, size_t len);

} // namespace bw::crc32

#endif
