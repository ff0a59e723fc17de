// The one place where the image library writes its messages.
#include "tree/tree.h"

#include <cstdarg>
#include <cstdio>

namespace bw {

void complain(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
}

} // namespace bw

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
