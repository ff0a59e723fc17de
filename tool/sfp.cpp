// SPDX-License-Identifier: BSD-2-Clause
// bootwright sfp create | list | check: SoC FPGA preloader images, driven
// through the image-type records of the registry.
#include "args.h"
#include "commands.h"
#include "file_io.h"
#include "json_text.h"
#include "type_registry.h"
#include "usage.h"

#include "imagelib.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::tool {
namespace {

struct create_args {
	std::optional<std::string> header_version;
	std::optional<uint64_t> entry;
	std::string program, output;
};

constexpr option create_options[] = {
	opt<&create_args::header_version>("header-version")
		.one_of("0|1")
		.help("0: Cyclone V, Arria V (the default); 1: Arria 10"),
	opt<&create_args::entry>("entry", "ADDR")
		.rule("a 32-bit address", UINT32_MAX)
		.help("the entry of a version 1 header (default 0x14)"),
};
constexpr option create_operands[] = {
	operand<&create_args::program>("PROGRAM").help("the program the image holds"),
	operand<&create_args::output>("OUTPUT").help("the image to write"),
};

struct list_args {
	bool json = false;
	std::string image;
};

constexpr option list_options[] = {
	opt<&list_args::json>("json").help("print one JSON document instead of text"),
};
constexpr option image_operand[] = {operand<&list_args::image>("IMAGE").help("the image to list")};

struct check_args {
	std::string image;
};

constexpr option check_operands[] = {
	operand<&check_args::image>("IMAGE").help("the file to check"),
};

// The SoC FPGA record that reads either header version (both records share
// their verify and print handlers).
image_type_desc *sfp_reader(const command_info &info)
{
	image_type_desc *desc = find_image_type(IMAGE_TYPE_SOCFPGA);
	if (!desc)
		desc = find_image_type(IMAGE_TYPE_SOCFPGA_V1);
	if (!desc)
		complain("no SoC FPGA image type is built into this tool\n%s",
			 help_text(info).c_str());
	return desc;
}

int32_t handler_size(size_t size)
{
	return size > size_t(INT32_MAX) ? INT32_MAX : int32_t(size);
}

// A file descriptor closed on every path.
struct fd_guard {
	int fd = -1;
	~fd_guard()
	{
		if (fd >= 0)
			close(fd);
	}
};

// The new image, written beside OUTPUT under a unique name and removed
// unless it was renamed into place.
struct temp_output {
	std::string path;
	fd_guard file;
	void *map = nullptr;
	size_t map_size = 0;
	bool kept = false;
	~temp_output()
	{
		if (map)
			munmap(map, map_size);
		if (!path.empty() && !kept)
			unlink(path.c_str());
	}
};

bool read_exactly(int fd, std::vector<uint8_t> &out, size_t size)
{
	out.resize(size);
	size_t done = 0;
	while (done < size) {
		const ssize_t n = read(fd, out.data() + done, size - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += size_t(n);
	}
	char extra;
	return read(fd, &extra, 1) == 0; // the file did not grow meanwhile
}

uint32_t le(const uint8_t *p, int bytes)
{
	uint32_t v = 0;
	for (int i = bytes - 1; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

// The check that bootromhdr's records make, step by step, for the reason
// it turns an image away: the records give only the verdict (and a line of
// their own for a CRC that does not match), and their interface stays as it
// is. The numbers are the format's and the module's; the tests hold this
// reading to the module's verdict.
constexpr size_t header_at = 0x40;
constexpr size_t check_minimum = 128;            // verify_header looks at nothing shorter
constexpr uint32_t validation_word = 0x31305341; // "AS01"
constexpr uint32_t min_length = 64;              // the boot ROM's shortest image

// Why the check turns the `size` bytes at `image` away, or "" when it
// takes them.
std::string insane_reason(const uint8_t *image, size_t size)
{
	size = std::min(size, size_t(INT32_MAX)); // what the records are handed
	char why[160];
	if (size < check_minimum) {
		std::snprintf(why, sizeof why, "too short: %zu bytes, the check needs at least %zu",
			      size, check_minimum);
		return why;
	}
	const uint8_t *h = image + header_at;
	if (le(h, 4) != validation_word) {
		std::snprintf(why, sizeof why, "bad validation word 0x%08x at 0x%zx (want 0x%08x)",
			      le(h, 4), header_at, validation_word);
		return why;
	}
	const uint32_t version = h[4];
	if (version > 1) {
		std::snprintf(why, sizeof why, "bad header version %u (want 0 or 1)", version);
		return why;
	}
	// The sum leaves out the high byte of Reserved, just before the field.
	const size_t header_len = version ? 20 : 12;
	uint16_t sum = 0;
	for (size_t i = 0; i < header_len - 3; i++)
		sum = uint16_t(sum + h[i]);
	if (le(h + header_len - 2, 2) != sum) {
		std::snprintf(why, sizeof why,
			      "bad header checksum 0x%04x (the header sums to 0x%04x)",
			      le(h + header_len - 2, 2), sum);
		return why;
	}
	const uint32_t length = version ? le(h + 8, 4) : le(h + 6, 2) * 4;
	const uint32_t max_length = version ? 0x40000 : 0x10000;
	if (int32_t(length) < int32_t(min_length) || length > max_length) {
		std::snprintf(why, sizeof why, "bad program length: %u bytes (want %u to %u)",
			      length, min_length, max_length);
		return why;
	}
	if (length > size) {
		std::snprintf(why, sizeof why,
			      "truncated: the program length is %u bytes, the file has %zu", length,
			      size);
		return why;
	}
	if (le(image + length - 4, 4) != ~pbl_crc32(0, image, length - 4)) {
		std::snprintf(why, sizeof why, "the CRC word at 0x%x does not match the image",
			      length - 4);
		return why;
	}
	return "";
}

// Says on standard error why the image in `path` is not sane.
void explain_insane(const std::string &path, const mapped_file &file)
{
	const std::string why = insane_reason(file.data(), file.size());
	complain("%s: not sane: %s\n", path.c_str(),
		 why.empty() ? "the check gave no reason" : why.c_str());
}

// The header of a preloader image as numbers, read as far as the file
// allows, whatever the verdict: for an image that is not sane the fields
// say why. The field names follow the text listing.
nlohmann::json sfp_header_json(const uint8_t *image, size_t size, bool sane)
{
	nlohmann::json doc = {{"sane", sane}, {"version", nullptr}, {"crc_ok", false}};
	if (size < header_at + 5)
		return doc;
	const uint8_t *h = image + header_at;
	const uint32_t version = h[4];
	const size_t header_len = version ? 20 : 12;
	doc["validation_word"] = le(h, 4);
	doc["version"] = version;
	doc["flags"] = h[5];
	if (version > 1 || size < header_at + header_len)
		return doc;
	doc["image_type"] = version ? "Arria 10 SoC Image" : "Cyclone V / Arria V SoC Image";
	uint32_t length;
	if (version) {
		doc["header_length"] = le(h + 6, 2);
		doc["program_length"] = length = le(h + 8, 4);
		doc["program_entry"] = le(h + 12, 4);
	} else {
		doc["program_length"] = le(h + 6, 2);
		length = le(h + 6, 2) * 4;
	}
	doc["header_checksum"] = le(h + header_len - 2, 2);
	doc["length_bytes"] = length;
	// The CRC word ends the image: its complement over the bytes before it.
	if (length >= 4 && length <= size)
		doc["crc_ok"] = le(image + length - 4, 4) == ~pbl_crc32(0, image, length - 4);
	return doc;
}

} // namespace

const command_info sfp_create_info = {
	"sfp",
	"create",
	"make a SoC FPGA preloader image of a program",
	create_options,
	create_operands,
	"  Makes a SoC FPGA preloader image of PROGRAM in OUTPUT: header version 0\n"
	"  (Cyclone V / Arria V, the default) or 1 (Arria 10). --entry sets the\n"
	"  Program entry of a version 1 header (at least 0x14, a multiple of 4;\n"
	"  default 0x14; a version 0 header has none). OUTPUT is replaced only once\n"
	"  the new image is complete, and must not be PROGRAM. An image shorter than\n"
	"  the 128 bytes that 'sfp check' needs (a program of 61 to 108 bytes) is\n"
	"  made with a warning.\n",
	"bootwright sfp create --header-version 1 u-boot-spl.bin preloader.img\n",
};

int sfp_create_command(const std::vector<std::string> &args)
{
	create_args a;
	if (const auto done = parse_command(sfp_create_info, args, a))
		return *done;
	const std::string version = a.header_version.value_or("0");
	tool_params params{};
	params.mode_flag_a = 1; // building from a data file
	params.cmdname = "bootwright";
	if (a.entry) {
		params.entry_point = uint32_t(*a.entry);
		params.entry_given = 1;
		if (version == "0")
			complain("warning: --entry is ignored: a version 0 image carries no entry "
				 "point\n");
	}
	const std::string &program_path = a.program;
	const std::string &output_path = a.output;
	// The image is written beside OUTPUT and renamed onto it: OUTPUT the
	// program itself (or a link to it) would lose the program.
	if (!distinct_files({{"program", program_path}, {"output", output_path}}))
		return exit_usage;
	params.type = version == "1" ? IMAGE_TYPE_SOCFPGA_V1 : IMAGE_TYPE_SOCFPGA;
	params.data_file = program_path.c_str();
	params.image_file = output_path.c_str();

	image_type_desc *desc = find_image_type(uint8_t(params.type));
	if (!desc) {
		complain("image type %u is not built into this tool\n", params.type);
		return exit_usage;
	}

	fd_guard program;
	program.fd = open(program_path.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (program.fd < 0 || fstat(program.fd, &st) != 0) {
		complain("%s: %s\n", program_path.c_str(), std::strerror(errno));
		return exit_usage;
	}
	if (!S_ISREG(st.st_mode)) {
		complain("%s: not a regular file\n", program_path.c_str());
		return exit_usage;
	}
	if (st.st_size == 0) {
		complain("%s: program is empty\n", program_path.c_str());
		return exit_usage;
	}

	if (desc->check_params(&params) != 0) {
		complain("options not accepted by image type %u (%s)\n", params.type, desc->name);
		return exit_usage;
	}
	// The type sets the header room when it takes the data file; 0 after the
	// call means it did not.
	desc->header_size = 0;
	desc->vrec_header(&params, desc);
	if (desc->header_size <= 0) {
		complain("%s: a program of %jd bytes is too large for image type %u (%s)\n",
			 program_path.c_str(), intmax_t(st.st_size), params.type, desc->name);
		return exit_usage;
	}
	// set_header works from the size that vrec_header saw by path; the
	// output file must hold exactly that many program bytes, or the image
	// would be finished past its end.
	struct stat seen;
	std::vector<uint8_t> program_bytes;
	if (stat(program_path.c_str(), &seen) != 0 || seen.st_dev != st.st_dev ||
	    seen.st_ino != st.st_ino || seen.st_size != st.st_size ||
	    !read_exactly(program.fd, program_bytes, size_t(st.st_size))) {
		complain("%s: cannot read the program (did it change?)\n", program_path.c_str());
		return exit_usage;
	}

	// Made beside OUTPUT and renamed onto it, which would put a regular
	// file in place of a device or a FIFO.
	if (struct stat out_st;
	    stat(output_path.c_str(), &out_st) == 0 && !S_ISREG(out_st.st_mode)) {
		complain("%s: not a regular file\n", output_path.c_str());
		return exit_usage;
	}
	temp_output out;
	std::string tmpl = output_path + ".XXXXXX";
	out.file.fd = mkostemp(tmpl.data(), O_CLOEXEC);
	if (out.file.fd < 0) {
		complain("%s: cannot create: %s\n", output_path.c_str(), std::strerror(errno));
		return exit_usage;
	}
	out.path = tmpl;
	const size_t room = size_t(desc->header_size);
	out.map_size = room + program_bytes.size();
	if (!write_all(out.file.fd, desc->header_buffer, room) ||
	    !write_all(out.file.fd, program_bytes.data(), program_bytes.size())) {
		complain("%s: cannot write: %s\n", out.path.c_str(), std::strerror(errno));
		return exit_usage;
	}
	void *map = mmap(nullptr, out.map_size, PROT_READ | PROT_WRITE, MAP_SHARED, out.file.fd, 0);
	if (map == MAP_FAILED) {
		complain("%s: cannot map: %s\n", out.path.c_str(), std::strerror(errno));
		return exit_usage;
	}
	out.map = map;
	if (desc->set_header(map, int64_t(out.map_size), out.file.fd, &params) != 0) {
		complain("%s: no image made\n", output_path.c_str());
		return exit_usage;
	}
	// New files get the permissions that the umask allows, as with any
	// file the user creates; mkostemp made it private.
	const mode_t mask = umask(0);
	umask(mask);
	if (msync(map, out.map_size, MS_SYNC) != 0 || fchmod(out.file.fd, 0666 & ~mask) != 0 ||
	    fsync(out.file.fd) != 0 || rename(out.path.c_str(), output_path.c_str()) != 0) {
		complain("%s: cannot write: %s\n", output_path.c_str(), std::strerror(errno));
		return exit_usage;
	}
	out.kept = true;
	status("%s: %zu bytes, %s\n", output_path.c_str(), out.map_size, desc->name);
	desc->print_header(map, handler_size(out.map_size));
	// Made as asked, but the check (and so the listing) looks at no image
	// shorter than check_minimum: programs of 61 to 108 bytes.
	const std::string why = insane_reason(static_cast<const uint8_t *>(map), out.map_size);
	if (out.map_size < check_minimum)
		// An image is the program and its CRC word rounded up to 16 bytes.
		complain("warning: %s: the image is %zu bytes; 'bootwright sfp check' and 'sfp "
			 "list' need at least %zu and will call it not sane (programs of %zu bytes "
			 "or more make images they accept)\n",
			 output_path.c_str(), out.map_size, check_minimum, check_minimum - 19);
	else if (!why.empty())
		complain("warning: %s: 'bootwright sfp check' will call the image not sane: %s\n",
			 output_path.c_str(), why.c_str());
	return exit_ok;
}

const command_info sfp_list_info = {
	"sfp",
	"list",
	"list the header of a SoC FPGA preloader image",
	list_options,
	image_operand,
	"  Lists the header of a SoC FPGA preloader image, or says that IMAGE is\n"
	"  not a sane one (and why, on standard error). 'bootwright sfp check' gives\n"
	"  the verdict as exit status.\n"
	"  --json prints one JSON document: the header fields as numbers, whether\n"
	"  the CRC matches and whether the image is sane.\n",
	"bootwright sfp list preloader.img\n",
};

int sfp_list_command(const std::vector<std::string> &args)
{
	list_args a;
	if (const auto done = parse_command(sfp_list_info, args, a))
		return *done;
	image_type_desc *desc = sfp_reader(sfp_list_info);
	if (!desc)
		return exit_usage;
	mapped_file file;
	std::string error;
	if (!file.open(a.image, error)) {
		complain("%s: %s\n", a.image.c_str(), error.c_str());
		return exit_usage;
	}
	const bool sane = desc->verify_header(file.data(), handler_size(file.size())) == 0;
	if (!sane)
		explain_insane(a.image, file);
	if (a.json) {
		say("%s\n", json_text(sfp_header_json(file.data(), file.size(), sane), 2).c_str());
		return sane ? exit_ok : exit_failed;
	}
	// The verdict is the one 'sfp check' gives. An image that fails it is
	// listed through zero bytes, which the record turns away before
	// looking at any of them: its own "not sane" line, without the reason
	// that the check and explain_insane have already given on standard
	// error.
	if (!sane) {
		desc->print_header(file.data(), 0);
		return exit_failed;
	}
	desc->print_header(file.data(), handler_size(file.size()));
	return exit_ok;
}

const command_info sfp_check_info = {
	"sfp",
	"check",
	"check that a file is a sane SoC FPGA preloader image",
	{},
	check_operands,
	"  Checks that IMAGE is a sane SoC FPGA preloader image (validation word,\n"
	"  version, header checksum, program length, CRC): exit status 0 if so, 1 if\n"
	"  not, with the reason on standard error.\n",
	"bootwright sfp check preloader.img\n",
};

int sfp_check_command(const std::vector<std::string> &args)
{
	check_args a;
	if (const auto done = parse_command(sfp_check_info, args, a))
		return *done;
	image_type_desc *desc = sfp_reader(sfp_check_info);
	if (!desc)
		return exit_usage;
	const std::string &path = a.image;
	mapped_file file;
	std::string error;
	if (!file.open(path, error)) {
		complain("%s: %s\n", path.c_str(), error.c_str());
		return exit_usage;
	}
	if (desc->verify_header(file.data(), handler_size(file.size())) != 0) {
		explain_insane(path, file);
		say("%s: not a sane SoC FPGA preloader image\n", path.c_str());
		return exit_failed;
	}
	say("%s: sane SoC FPGA preloader image\n", path.c_str());
	return exit_ok;
}

} // namespace bw::tool
