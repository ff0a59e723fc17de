/* SPDX-License-Identifier: BSD-2-Clause */
// Signatures made outside the command: by a program the user names (a
// client of a signing service), or offline from files the command wrote.
//
// What is signed is the signed data itself, as the FIT covers it (an
// image's data, or the regions of a configuration signature one after the
// other), not its digest: `openssl dgst -sign` and `openssl pkeyutl -sign
// -rawin` take that for RSA with either padding and for ECDSA alike, while a
// digest would need `pkeyutl` without -rawin and, for PKCS#1 v1.5, its
// DigestInfo wrapped by hand.
#ifndef BOOTWRIGHT_TOOL_OUTSIDE_SIGN_H
#define BOOTWRIGHT_TOOL_OUTSIDE_SIGN_H

#include "imagelib.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bw::tool {

// Runs `command` as `/bin/sh -c 'COMMAND "$@"' sh ALGO KEY_NAME PADDING`:
// the FIT's strings reach it as separate arguments, never as shell text.
// The regions go to its standard input, its standard output comes back in
// `out` (at most 64 KiB). False with the reason in `error` when it cannot be
// started or does not exit with status 0.
bool run_signer(const std::string &command, const char *algo, const char *key_name,
		const char *padding, const data_region *regions, int count,
		std::vector<uint8_t> &out, std::string &error);

// A signature for the node of `algo` ("sha256,ecdsa256") in the form the
// FIT stores it, from what openssl writes: an ECDSA signature as DER
// (ECDSA-Sig-Value) or already as r then s; an RSA signature as it is.
// False with the reason in `error`.
bool fit_signature_form(const char *algo, const std::vector<uint8_t> &bytes,
			std::vector<uint8_t> &out, std::string &error);

// `text` with every byte but letters, digits and ",.+-_@" written as %XX:
// a node path becomes one file name that no two paths share, that holds no
// '/' and starts with no '.'.
std::string escape_name(const std::string &text);

// The SHA-256 of the regions in lower-case hex, or empty when it cannot be
// made.
std::string sha256_hex(const data_region *regions, int count);

} // namespace bw::tool

#endif
