// SPDX-License-Identifier: BSD-2-Clause
// bootromhdr: the SoC FPGA preloader image (program, header at 0x40, zero
// padding to a multiple of 16, CRC word at the end) and the two image-type
// records through which the image tool checks options, builds, recognises
// and lists such images.
#include "bootromhdr.h"
#include "imagelib.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t validation_word = 0x31305341; // "AS01"
constexpr uint32_t header_offset = 0x40;
constexpr uint32_t header_len_v0 = 12;
constexpr uint32_t header_len_v1 = 20;
constexpr uint32_t max_image_v0 = 0x10000;
constexpr uint32_t max_image_v1 = 0x40000;
constexpr uint32_t crc_len = 4;
constexpr uint32_t min_image = 64;        // the boot ROM takes no shorter program length
constexpr uint32_t min_verify_size = 128; // verify_header looks at nothing shorter
constexpr uint32_t default_entry = 0x14;  // the version 1 header's own length

// Size of the program recorded by vrec_header for the image being made; 0
// until a data file was accepted. Shared by both header versions.
int32_t data_size;

// Header room that the image tool copies ahead of the program; the module
// never touches them.
uint8_t buffer_v0[max_image_v0];
uint8_t buffer_v1[max_image_v1];

void report_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
}

void list_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void list_line(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vprintf(fmt, ap);
	va_end(ap);
}

uint16_t get16(const uint8_t *p)
{
	return uint16_t(p[0] | p[1] << 8);
}

uint32_t get32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put16(uint8_t *p, uint16_t v)
{
	p[0] = uint8_t(v);
	p[1] = uint8_t(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
	put16(p, uint16_t(v));
	put16(p + 2, uint16_t(v >> 16));
}

// The smallest multiple of 16 that holds the program and the CRC word.
uint32_t image_length(uint32_t program_size)
{
	return (program_size + 19) & ~uint32_t(15);
}

uint32_t header_len(uint8_t version)
{
	return version ? header_len_v1 : header_len_v0;
}

uint32_t max_image(uint8_t version)
{
	return version ? max_image_v1 : max_image_v0;
}

// The sum leaves out the high byte of Reserved, just before the checksum
// field: 9 bytes for version 0, 17 for version 1.
uint16_t header_checksum(const uint8_t *header, uint8_t version)
{
	uint16_t sum = 0;
	for (uint32_t i = 0; i < header_len(version) - 3; i++)
		sum = uint16_t(sum + header[i]);
	return sum;
}

// Turns the header room plus the data_size program bytes in `image` into a
// finished image, in place. Refuses, before writing anything, when no
// program size is recorded or when the program is too short for the header
// to lie before the CRC word (or too long for the version).
int sfp_set_header(uint8_t *image, uint8_t version, const tool_params *params)
{
	const int32_t n = data_size;
	const uint32_t hlen = header_len(version);
	const uint32_t min_program = (header_offset + hlen + crc_len + 15) / 16 * 16 - 19;
	const uint32_t max_program = max_image(version) - crc_len;
	if (n <= 0) {
		report_error("Error: no data file size recorded, no image made.\n");
		return -1;
	}
	if (uint32_t(n) < min_program || uint32_t(n) > max_program) {
		report_error("Error: a program of %d bytes does not fit a version %u image "
			     "(%u to %u bytes).\n",
			     n, version ? 1u : 0u, min_program, max_program);
		return -1;
	}
	const uint32_t length = image_length(uint32_t(n));
	const uint32_t room = length - uint32_t(n);
	std::memmove(image, image + room, size_t(n));
	std::memset(image + n, 0, room);

	uint8_t header[header_len_v1] = {};
	put32(header, validation_word);
	if (version) {
		header[4] = 1;
		put16(header + 6, uint16_t(header_len_v1));
		put32(header + 8, length);
		put32(header + 12, params->entry_given ? params->entry_point : default_entry);
	} else {
		put16(header + 6, uint16_t(length / 4));
	}
	put16(header + hlen - 2, header_checksum(header, version));
	std::memcpy(image + header_offset, header, hlen);

	put32(image + length - crc_len, ~pbl_crc32(0, image, length - crc_len));
	return 0;
}

// 0 when the `available` bytes at `image` start with a sane image of either
// version, -1 otherwise. Reads nothing beyond `available`: an image whose
// Program length exceeds it is not sane.
int32_t sfp_verify_buffer(const uint8_t *image, uint32_t available)
{
	// The header's address is formed only once the bytes are known to be
	// there (an empty image may come as a null pointer).
	if (available < header_offset + 5)
		return -1;
	const uint8_t *header = image + header_offset;
	if (get32(header) != validation_word)
		return -1;
	const uint8_t version = header[4];
	if (version > 1)
		return -1;
	const uint32_t hlen = header_len(version);
	if (available < header_offset + hlen)
		return -1;
	if (get16(header + hlen - 2) != header_checksum(header, version))
		return -1;
	const uint32_t length = version ? get32(header + 8) : uint32_t(get16(header + 6)) * 4;
	if (int32_t(length) < int32_t(min_image) || length > max_image(version))
		return -1;
	if (length > available)
		return -1;
	const uint32_t stored = get32(image + length - crc_len);
	const uint32_t computed = ~pbl_crc32(0, image, length - crc_len);
	if (stored != computed) {
		report_error("CRC32 does not match (%08x != %08x)\n", stored, computed);
		return -1;
	}
	return 0;
}

int bootromhdr_check_params_v0(tool_params *params)
{
	const int modes = (params->mode_flag_a != 0) + (params->mode_flag_b != 0) +
			  (params->mode_flag_c != 0);
	return modes > 1 ? 1 : 0;
}

int bootromhdr_check_params_v1(tool_params *params)
{
	if (params->entry_given &&
	    (params->entry_point < default_entry || params->entry_point % 4 != 0)) {
		report_error("Error: Entry point must be greater than 0x%x.\n", default_entry);
		return -1;
	}
	return bootromhdr_check_params_v0(params);
}

int bootromhdr_verify_header(const void *image, int32_t size)
{
	if (size < int32_t(min_verify_size))
		return -1;
	return sfp_verify_buffer(static_cast<const uint8_t *>(image), uint32_t(size));
}

// The image tool hands over the number of bytes it holds along with the
// image, so that the listing checks no more than those (see imagetool.h).
void bootromhdr_print_header(const void *image, int32_t size)
{
	const uint8_t *p = static_cast<const uint8_t *>(image);
	if (sfp_verify_buffer(p, size > 0 ? uint32_t(size) : 0) != 0) {
		list_line("Not a sane SOCFPGA preloader\n");
		return;
	}
	const uint8_t *header = p + header_offset;
	const bool v1 = header[4] != 0;
	list_line("Image Type\t: %s\n",
		  v1 ? "Arria 10 SoC Image" : "Cyclone V / Arria V SoC Image");
	list_line("Validation word\t: 0x%08x\n", get32(header));
	list_line("Version\t\t: 0x%08x\n", uint32_t(header[4]));
	list_line("Flags\t\t: 0x%08x\n", uint32_t(header[5]));
	if (v1) {
		list_line("Header length\t: 0x%08x\n", uint32_t(get16(header + 6)));
		list_line("Program length\t: 0x%08x\n", get32(header + 8));
		list_line("Program entry\t: 0x%08x\n", get32(header + 12));
		list_line("Header checksum\t: 0x%08x\n", uint32_t(get16(header + 18)));
	} else {
		list_line("Program length\t: 0x%08x\n", uint32_t(get16(header + 6)));
		list_line("Header checksum\t: 0x%08x\n", uint32_t(get16(header + 10)));
	}
}

int bootromhdr_set_header_v0(void *image, int64_t, int, tool_params *params)
{
	return sfp_set_header(static_cast<uint8_t *>(image), 0, params);
}

int bootromhdr_set_header_v1(void *image, int64_t, int, tool_params *params)
{
	return sfp_set_header(static_cast<uint8_t *>(image), 1, params);
}

int bootromhdr_check_image_types_v0(uint8_t type)
{
	return type == IMAGE_TYPE_SOCFPGA ? 0 : 1;
}

int bootromhdr_check_image_types_v1(uint8_t type)
{
	return type == IMAGE_TYPE_SOCFPGA_V1 ? 0 : 1;
}

// Records the program's size and the header room it needs, unless the data
// file is missing or too large for the version; then nothing changes.
int vrec_header(tool_params *params, image_type_desc *desc, uint8_t version)
{
	struct stat st;
	if (!params->data_file || stat(params->data_file, &st) != 0)
		return 0;
	if (uint64_t(st.st_size) > max_image(version) - crc_len)
		return 0;
	data_size = int32_t(st.st_size);
	desc->header_size = int32_t(image_length(uint32_t(st.st_size)) - uint32_t(st.st_size));
	return 0;
}

int bootromhdr_vrec_header_v0(tool_params *params, image_type_desc *desc)
{
	return vrec_header(params, desc, 0);
}

int bootromhdr_vrec_header_v1(tool_params *params, image_type_desc *desc)
{
	return vrec_header(params, desc, 1);
}

// Writable: vrec_header stores header_size into them at run time.
image_type_desc image_type_bootromhdr = {
	.name = "Altera SoCFPGA Cyclone V / Arria V image support",
	.header_size = 0,
	.header_buffer = buffer_v0,
	.check_params = bootromhdr_check_params_v0,
	.verify_header = bootromhdr_verify_header,
	.print_header = bootromhdr_print_header,
	.set_header = bootromhdr_set_header_v0,
	.reserved_8 = nullptr,
	.check_image_types = bootromhdr_check_image_types_v0,
	.reserved_10 = nullptr,
	.vrec_header = bootromhdr_vrec_header_v0,
};

image_type_desc image_type_bootromhdr_v1 = {
	.name = "Altera SoCFPGA Arria10 image support",
	.header_size = 0,
	.header_buffer = buffer_v1,
	.check_params = bootromhdr_check_params_v1,
	.verify_header = bootromhdr_verify_header,
	.print_header = bootromhdr_print_header,
	.set_header = bootromhdr_set_header_v1,
	.reserved_8 = nullptr,
	.check_image_types = bootromhdr_check_image_types_v1,
	.reserved_10 = nullptr,
	.vrec_header = bootromhdr_vrec_header_v1,
};

// The only way in: two pointers in the section the image tool walks,
// version 1 first. `used` keeps them although nothing names them, and
// `no_reorder` keeps them in this order.
#define BW_IMAGE_TYPE_ENTRY __attribute__((section("image_type"), used, no_reorder, aligned(8)))
BW_IMAGE_TYPE_ENTRY image_type_desc *image_type_ptr_bootromhdr_v1 = &image_type_bootromhdr_v1;
BW_IMAGE_TYPE_ENTRY image_type_desc *image_type_ptr_bootromhdr = &image_type_bootromhdr;

} // namespace
