/* SPDX-License-Identifier: BSD-2-Clause */
/* The image tool's side of an image type: the option record that its
 * handlers read and the record of handlers through which the tool drives
 * the type. Plain C declarations, usable from C11 and C++. */
#ifndef BOOTWRIGHT_IMAGETOOL_H
#define BOOTWRIGHT_IMAGETOOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The user's options. The first five fields are consecutive 32-bit words;
 * image types rely on that layout. */
typedef struct tool_params {
	uint32_t mode_flag_a;   /* data-file mode: build an image from a data file */
	uint32_t entry_given;   /* nonzero when the user gave an entry point */
	uint32_t mode_flag_b;   /* FIT mode: work on a FIT blob */
	uint32_t verbose;       /* not read by image types */
	uint32_t mode_flag_c;   /* list mode: show an existing image's header */
	uint32_t type;          /* image type number chosen by the user */
	uint32_t entry_point;   /* the entry point given by the user */
	const char *cmdname;    /* name of the tool, for messages */
	const char *data_file;  /* path of the data file; may be null */
	const char *image_file; /* path of the image being made or read */
} tool_params;

typedef struct image_type_desc image_type_desc;

/* An image type. The tool makes an image by calling check_params (nonzero:
 * stop), then vrec_header, then writing header_size bytes of header_buffer
 * followed by the data file, then set_header on a writable mapping of that
 * file. It recognises a file with verify_header and lists it with
 * print_header. */
struct image_type_desc {
	const char *name;
	int32_t header_size; /* room written ahead of the data; set by vrec_header */
	void *header_buffer; /* zero-filled source of that room */
	int (*check_params)(tool_params *params);
	/* 0 when `image` (`size` bytes) holds an image of this type. */
	int (*verify_header)(const void *image, int32_t size);
	/* Lists the header of `image` on standard output. `size` is the number
	 * of bytes at hand: the handler reads no further than that. */
	void (*print_header)(const void *image, int32_t size);
	/* Finishes the image in `image`, which is `size` bytes long and mapped
	 * from the open file `fd`. 0 when done; nonzero when the type refuses,
	 * after a message on standard error and without writing to `image`. */
	int (*set_header)(void *image, int64_t size, int fd, tool_params *params);
	void (*reserved_8)(void);
	/* 0 when `type` is this record's image type number. */
	int (*check_image_types)(uint8_t type);
	void (*reserved_10)(void);
	/* Sizes header_size from the data file; always 0. */
	int (*vrec_header)(tool_params *params, image_type_desc *desc);
};

/* Image type numbers. */
#define IMAGE_TYPE_FIT 8
#define IMAGE_TYPE_SOCFPGA 19    /* SoC FPGA preloader, header version 0 */
#define IMAGE_TYPE_SOCFPGA_V1 35 /* SoC FPGA preloader, header version 1 */

#ifdef __cplusplus
}
#endif

#endif
