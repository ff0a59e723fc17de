// The one place where the image library writes its messages.
#include "imagelib_internal.h"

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
