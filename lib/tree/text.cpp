// SPDX-License-Identifier: BSD-2-Clause
// How the library hands over its messages: formatted only when someone
// listens, on the stack when they are short (a check's progress lines
// take no heap), whole otherwise.
#include "tree/tree.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

void vsay(const fit_messages *to, int stream, const char *fmt, va_list ap)
{
	if (!to || !to->say)
		return;
	char text[256];
	va_list again;
	va_copy(again, ap);
	const int len = std::vsnprintf(text, sizeof(text), fmt, ap);
	if (len < 0) {
		va_end(again);
		return;
	}
	if (size_t(len) < sizeof(text)) {
		va_end(again);
		to->say(to->arg, stream, text);
		return;
	}
	std::string long_text(size_t(len) + 1, '\0');
	std::vsnprintf(long_text.data(), long_text.size(), fmt, again);
	va_end(again);
	to->say(to->arg, stream, long_text.c_str());
}

} // namespace

void bw::say(const fit_messages *to, int stream, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsay(to, stream, fmt, ap);
	va_end(ap);
}

void bw::report(const fit_messages *to, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsay(to, 1, fmt, ap);
	va_end(ap);
}

void bw::complain(const fit_messages *to, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsay(to, 2, fmt, ap);
	va_end(ap);
}

std::string bw::printable(std::string_view text)
{
	std::string out;
	for (const unsigned char c : text) {
		if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
			out += char(c);
		} else {
			char hex[5];
			std::snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		}
	}
	return out;
}
