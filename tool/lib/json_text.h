/* SPDX-License-Identifier: BSD-2-Clause */
// JSON as the commands print it. Names and descriptions come from the files
// we read and need not be UTF-8; the document stays valid JSON with such
// bytes shown as U+FFFD rather than the listing failing.
#ifndef BOOTWRIGHT_TOOL_JSON_TEXT_H
#define BOOTWRIGHT_TOOL_JSON_TEXT_H

#include <nlohmann/json.hpp>

#include <string>

namespace bw::tool {

inline std::string json_text(const nlohmann::json &value, int indent = -1)
{
	return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace bw::tool

#endif
