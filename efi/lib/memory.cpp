// SPDX-License-Identifier: BSD-2-Clause
// The four memory routines that a freestanding build must provide, because
// the compiler may emit calls to them for copies and clears of its own.

#include "lib/memory.h"

extern "C" {

int EFI_MEM(memcmp)(const void *a, const void *b, UINTN n)
{
	const UINT8 *x = static_cast<const UINT8 *>(a);
	const UINT8 *y = static_cast<const UINT8 *>(b);
	for (UINTN i = 0; i < n; ++i) {
		if (x[i] != y[i])
			return static_cast<int>(x[i]) - static_cast<int>(y[i]);
	}
	return 0;
}

void *EFI_MEM(memmove)(void *dst, const void *src, UINTN n)
{
	UINT8 *d = static_cast<UINT8 *>(dst);
	const UINT8 *s = static_cast<const UINT8 *>(src);
	// Copying from the far end first keeps an overlapping source intact when
	// the destination lies above it.
	if (reinterpret_cast<UINTN>(d) > reinterpret_cast<UINTN>(s)) {
		while (n > 0) {
			--n;
			d[n] = s[n];
		}
	} else {
		for (UINTN i = 0; i < n; ++i)
			d[i] = s[i];
	}
	return dst;
}

void *EFI_MEM(memcpy)(void *dst, const void *src, UINTN n)
{
	return EFI_MEM(memmove)(dst, src, n);
}

void *EFI_MEM(memset)(void *dst, int value, UINTN n)
{
	UINT8 *d = static_cast<UINT8 *>(dst);
	for (UINTN i = 0; i < n; ++i)
		d[i] = static_cast<UINT8>(value);
	return dst;
}

} // extern "C"
