// SPDX-License-Identifier: BSD-2-Clause
// The SoC FPGA preloader headers of both versions, through the image type
// records as the tool finds them: check and list fuzzed bytes of exactly
// the input's size.
#include "imagetool.h"
#include "type_registry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	const int fd = open("/dev/null", O_WRONLY);
	if (fd >= 0) {
		dup2(fd, 1);
		close(fd);
	}
	if (!bw::tool::find_image_type(IMAGE_TYPE_SOCFPGA) ||
	    !bw::tool::find_image_type(IMAGE_TYPE_SOCFPGA_V1)) {
		std::fprintf(stderr, "fuzz: the preloader image types are not linked in\n");
		std::abort();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > size_t(INT32_MAX))
		return 0;
	std::vector<uint8_t> image(data, data + size);
	for (const uint8_t type : {IMAGE_TYPE_SOCFPGA, IMAGE_TYPE_SOCFPGA_V1}) {
		image_type_desc *desc = bw::tool::find_image_type(type);
		desc->verify_header(image.data(), int32_t(size));
		desc->print_header(image.data(), int32_t(size));
	}
	std::fflush(stdout);
	return 0;
}
