// SPDX-License-Identifier: BSD-2-Clause
// The library's one space of failures, and the door through which the tree
// library's codes enter it.
#include "tree/tree.h"

#include <cstring>

// Translates libfdt's results into the library's own failure codes and gives those codes their
// text. The two sets are numbered separately, so a libfdt code has to pass through from_fdt before
// fit_strerror can name it.
int bw::from_fdt(int ret)
{
	// Zero and positive results are successes, often an offset or a length, and pass unchanged: 12
	// stays 12.
	if (ret >= 0)
		return ret;
	switch (-ret) {
	case FDT_ERR_NOSPACE:
		return -FIT_ERR_NO_ROOM;
	case FDT_ERR_NOTFOUND:
		return -FIT_ERR_NOT_FOUND;
	case FDT_ERR_EXISTS:
		return -FIT_ERR_EXISTS;
	case FDT_ERR_BADVALUE:
		return -FIT_ERR_INVALID;
	default:
		// Codes without a case, such as -FDT_ERR_TRUNCATED, all become a bad tree, so the finer
		// cause is lost here.
		return -FIT_ERR_BAD_TREE;
	}
}

extern "C" const char *fit_strerror(int err)
{
	// Either sign is accepted, so -FIT_ERR_IO and FIT_ERR_IO give the same text.
	switch (err < 0 ? -err : err) {
	case 0:
		return "success";
	case FIT_ERR_NOT_FOUND:
		return "not found";
	case FIT_ERR_IO:
		return "input/output or cryptographic library failure";
	case FIT_ERR_NOT_A_FIT:
		return "not a FIT";
	case FIT_ERR_NO_MEMORY:
		return "out of memory";
	case FIT_ERR_EXISTS:
		return "already exists";
	case FIT_ERR_INVALID:
		return "invalid request or input";
	case FIT_ERR_TOO_LARGE:
		return "too large";
	case FIT_ERR_NO_ROOM:
		return "the tree needs more room";
	case FIT_ERR_MISMATCH:
		return "data that does not match the tree";
	case FIT_ERR_UNIT_ADDRESS:
		return "node names carry unit addresses";
	case FIT_ERR_BAD_TREE:
		return "damaged or malformed tree";
	case FIT_ERR_NO_KEY:
		return "no usable key";
	case FIT_ERR_KEY_REJECTED:
		return "key refused";
	default:
		return std::strerror(err < 0 ? -err : err);
	}
}
