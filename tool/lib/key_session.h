/* SPDX-License-Identifier: BSD-2-Clause */
// The private keys of one command: where their passphrase or PIN comes
// from, and their release (with the secret wiped) when the command ends.
#ifndef BOOTWRIGHT_TOOL_KEY_SESSION_H
#define BOOTWRIGHT_TOOL_KEY_SESSION_H

#include "imagelib.h"

#include <optional>
#include <string>

namespace bw::tool {

class key_session {
public:
	key_session() = default;
	key_session(const key_session &) = delete;
	key_session &operator=(const key_session &) = delete;
	~key_session()
	{
		image_release_keys();
	}

	// Takes --pass SRC (or its absence); false after a message when the
	// source cannot be read.
	bool start(const std::optional<std::string> &pass)
	{
		return image_set_key_pass(pass ? pass->c_str() : nullptr) == 0;
	}
};

} // namespace bw::tool

#endif
