/* SPDX-License-Identifier: BSD-2-Clause */
/* File helpers of the FIT tools: the FIT header check and image type test,
 * tree files mapped (and grown) in place, file copy, the signing summary. */
#ifndef BOOTWRIGHT_BLOBTOOLS_H
#define BOOTWRIGHT_BLOBTOOLS_H

#include <stdint.h>
#include <sys/stat.h>

#include "imagelib.h" /* signing_summary */

#ifdef __cplusplus
extern "C" {
#endif

struct tool_params;

/* 0 when the `image_size` bytes at `ptr` hold a usable FIT (a warning on
 * standard error when node names carry unit addresses), 1 otherwise. No
 * byte past `image_size` is read; params are not read. The form is that of
 * an image type's verify_header handler. */
int fit_verify_header(unsigned char *ptr, int image_size, struct tool_params *params);

/* 0 for the FIT image type (8), 1 for any other. */
int fit_check_image_types(uint8_t type);

/* Opens and maps the tree file `path`, shared, growing the file and the
 * tree by `grow_by` bytes first. Returns the open descriptor, with the
 * mapping in *blob_out and `file_info` filled, or -1 after a message on
 * standard error that begins with `tool_name`; the file is removed on
 * failure when `unlink_on_error` is set. */
int mmap_fdt(const char *tool_name, const char *path, uint64_t grow_by, void **blob_out,
	     struct stat *file_info, uint8_t unlink_on_error, uint8_t read_only);

/* Copies `src` to `dst` (created, or cut to length 0). 0 or -1. */
int copyfile(const char *src, const char *dst);

/* Reports on standard output where the signature and public key went. */
void summary_show(const signing_summary *summary, const char *sig_file, const char *key_file);

#ifdef __cplusplus
}
#endif

#endif
