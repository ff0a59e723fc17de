/* SPDX-License-Identifier: BSD-2-Clause */
/* bootromhdr: SoC FPGA preloader images for Altera devices, header version
 * 0 (Cyclone V / Arria V, image type 19) and version 1 (Arria 10, image
 * type 35).
 *
 * The module has no functions of its own to call: it publishes one
 * image_type_desc record per header version through pointers in the
 * section "image_type", which the image tool walks between
 * __start_image_type and __stop_image_type. A program that wants these
 * types links the module's object whole (its records are referenced by
 * nothing else, so a plain archive link drops them). */
#ifndef BOOTWRIGHT_BOOTROMHDR_H
#define BOOTWRIGHT_BOOTROMHDR_H

#include "imagetool.h"

#endif
