// SPDX-License-Identifier: BSD-2-Clause
// bootromhdr through the records it publishes, driven the way the image
// tool drives them, with images checked against the tests' own reading of
// the format (sfp_reference.h).
#include "sfp_reference.h"
#include "test_util.h"
#include "type_registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using namespace bw::test;
using namespace bw::test::sfp;

// Maps a header version to its record: 0 to type 19, anything else to type 35. The record is
// shared and mutable: vrec_header stores header_size in it, so one call's result is still there
// for the next.
image_type_desc &record(int version)
{
	image_type_desc *desc = bw::tool::find_image_type(version ? 35 : 19);
	if (!desc)
		throw std::runtime_error("bootromhdr records are not linked in");
	return *desc;
}

// vrec_header reads the program's size by path, so the program is a file.
class program_file {
public:
	// The process id keeps test processes running side by side apart. Within one process all
	// objects share a path: a second one overwrites the first one's file, and whichever goes first
	// removes it.
	explicit program_file(const std::vector<uint8_t> &bytes)
		: path_(testing::TempDir() + "bootromhdr-program-" + std::to_string(getpid()))
	{
		write_file(path_, bytes);
	}
	~program_file()
	{
		std::remove(path_.c_str());
	}
	const char *path() const
	{
		return path_.c_str();
	}

private:
	std::string path_;
};

// Outcome of one set_header call: its return value, the buffer after the call and what it alone
// printed to stderr.
struct set_result {
	int status = 0;
	std::vector<uint8_t> image;
	std::string err;
};

// Header room taken from header_buffer, then the program, as the tool
// writes its output file; then set_header on that buffer.
set_result finish(image_type_desc &desc, const std::vector<uint8_t> &program, tool_params &params)
{
	set_result r;
	const auto *room = static_cast<const uint8_t *>(desc.header_buffer);
	// header_size must already fit this program, so vrec_header has to run first. For 189 bytes
	// the room is 19, giving a 208-byte buffer. The room lies in front here, but in the finished
	// image the program starts at offset 0, and padding and CRC fill the end.
	r.image.assign(room, room + desc.header_size);
	r.image.insert(r.image.end(), program.begin(), program.end());
	testing::internal::CaptureStderr();
	r.status = desc.set_header(r.image.data(), int64_t(r.image.size()), -1, &params);
	r.err = testing::internal::GetCapturedStderr();
	return r;
}

// vrec_header with the program, then finish().
set_result build(int version, const std::vector<uint8_t> &program, tool_params params = {})
{
	program_file file(program);
	params.mode_flag_a = 1;
	params.data_file = file.path();
	image_type_desc &desc = record(version);
	// vrec_header returns 0 even when it refuses a program, so this check does not prove that the
	// size was accepted; the status from set_header does.
	EXPECT_EQ(desc.vrec_header(&params, &desc), 0);
	return finish(desc, program, params);
}

struct verdict {
	int result;
	std::string err;
};

// verify_header on an exactly sized copy, so that a read past `size`
// bytes is caught under AddressSanitizer.
verdict verify(const std::vector<uint8_t> &bytes, size_t size)
{
	// Size 0 still allocates one byte, so the handler gets a pointer to real storage. The caller
	// must keep size within bytes.size(), since that many bytes are copied.
	std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
	std::copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(size), copy.get());
	testing::internal::CaptureStderr();
	// Either record would do for both versions, because the two share this handler and the version
	// is read from the image.
	const int result = record(0).verify_header(copy.get(), int32_t(size));
	return {result, testing::internal::GetCapturedStderr()};
}

verdict verify(const std::vector<uint8_t> &bytes)
{
	return verify(bytes, bytes.size());
}

// Like verify(), works on an exactly sized copy, but returns what print_header writes to stdout. A
// CRC message goes to stderr and is not part of the result, so a test that wants it must capture
// stderr around this call.
std::string listing(const std::vector<uint8_t> &bytes, size_t size)
{
	std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
	std::copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(size), copy.get());
	return stdout_of([&] { record(1).print_header(copy.get(), int32_t(size)); });
}

std::string crc_message(uint32_t stored, uint32_t computed)
{
	char text[64];
	std::snprintf(text, sizeof text, "CRC32 does not match (%08x != %08x)\n", stored, computed);
	return text;
}

// Module state starts empty. CTest runs every case in a process of its own;
// run as one program, this case comes first.
TEST(bootromhdr_state, set_header_refuses_before_any_data_file_is_recorded)
{
	for (int version : {0, 1}) {
		image_type_desc &desc = record(version);
		EXPECT_EQ(desc.header_size, 0);
		// The 0xAA filling makes a stray write visible, even one of zeros.
		std::vector<uint8_t> buffer(256, 0xAA);
		tool_params params{};
		testing::internal::CaptureStderr();
		EXPECT_NE(desc.set_header(buffer.data(), 256, -1, &params), 0);
		EXPECT_NE(testing::internal::GetCapturedStderr(), "");
		EXPECT_EQ(buffer, std::vector<uint8_t>(256, 0xAA)) << "version " << version;
	}
}

TEST(bootromhdr_records, published_in_order_with_their_handlers)
{
	const auto types = bw::tool::image_types();
	ASSERT_EQ(types.size(), 2u);
	EXPECT_STREQ(types[0]->name, "Altera SoCFPGA Arria10 image support");
	EXPECT_STREQ(types[1]->name, "Altera SoCFPGA Cyclone V / Arria V image support");
	for (const image_type_desc *d : types) {
		EXPECT_NE(d->header_buffer, nullptr);
		EXPECT_EQ(d->reserved_8, nullptr);
		EXPECT_EQ(d->reserved_10, nullptr);
		EXPECT_TRUE(d->check_params && d->verify_header && d->print_header &&
			    d->set_header && d->check_image_types && d->vrec_header);
	}
	EXPECT_EQ(types[0]->verify_header, types[1]->verify_header);
	EXPECT_EQ(types[0]->print_header, types[1]->print_header);
	EXPECT_NE(types[0]->header_buffer, types[1]->header_buffer);

	// 0 means the type number is accepted, 1 that it is refused. The first record is version 1 and
	// the second version 0, so the columns follow the order of the records, not that of the
	// versions.
	struct {
		uint8_t number;
		int v1, v0;
	} const rows[] = {{19, 1, 0}, {35, 0, 1}, {8, 1, 1}, {0, 1, 1}, {255, 1, 1}};
	for (const auto &row : rows) {
		EXPECT_EQ(types[0]->check_image_types(row.number), row.v1) << int(row.number);
		EXPECT_EQ(types[1]->check_image_types(row.number), row.v0) << int(row.number);
	}
}

TEST(bootromhdr_check_params, at_most_one_mode_flag)
{
	struct {
		uint32_t a, b, c;
		int result;
	} const rows[] =
		{
			{0, 0, 0, 0},           {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0},
			{1, 1, 0, 1},           {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1},
			{7, 0, 0x80000000u, 1}, // any nonzero value counts as set
		};
	for (int version : {0, 1}) {
		for (const auto &row : rows) {
			tool_params p{};
			p.mode_flag_a = row.a;
			p.mode_flag_b = row.b;
			p.mode_flag_c = row.c;
			p.verbose = 1; // word 4 is not one of the flags
			EXPECT_EQ(record(version).check_params(&p), row.result)
				<< "version " << version << " flags " << row.a << row.b << row.c;
		}
	}
}

TEST(bootromhdr_check_params, entry_point_of_version_1)
{
	const std::string error = "Error: Entry point must be greater than 0x14.\n";
	struct {
		uint32_t given, entry, flag_c;
		int v1;
		bool message;
	} const rows[] = {
		{1, 0x14, 0, 0, false}, {1, 0x40, 0, 0, false}, {1, 0x10, 0, -1, true},
		{1, 0x16, 0, -1, true}, {1, 0, 0, -1, true},    {0, 0, 0, 0, false},
		{0, 0x16, 0, 0, false}, {1, 0x10, 1, -1, true}, // entry tested before the flags
		{1, 0x40, 1, 1, false},
	};
	for (const auto &row : rows) {
		tool_params p{};
		p.mode_flag_a = 1;
		p.mode_flag_c = row.flag_c;
		p.entry_given = row.given;
		p.entry_point = row.entry;
		testing::internal::CaptureStderr();
		EXPECT_EQ(record(1).check_params(&p), row.v1) << std::hex << row.entry;
		EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message ? error : "");
		// Version 0 has no entry point to test.
		testing::internal::CaptureStderr();
		EXPECT_EQ(record(0).check_params(&p), row.flag_c ? 1 : 0);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	}
}

TEST(bootromhdr_vrec_header, sizes_the_room_or_keeps_the_last_state)
{
	for (int version : {0, 1}) {
		image_type_desc &desc = record(version);
		const size_t largest = version ? 262140 : 65532;
		auto offer = [&](const std::vector<uint8_t> &program) {
			program_file file(program);
			tool_params p{};
			p.data_file = file.path();
			EXPECT_EQ(desc.vrec_header(&p, &desc), 0);
		};
		offer(sample_program(189));
		EXPECT_EQ(desc.header_size, 19);

		// Refused: too large, no path, no file. The state stays that of
		// the 189-byte program, so set_header still makes its 208 bytes.
		offer(sample_program(largest + 1));
		EXPECT_EQ(desc.header_size, 19);
		tool_params p{};
		EXPECT_EQ(desc.vrec_header(&p, &desc), 0);
		p.data_file = "/nonexistent/bootromhdr-program";
		EXPECT_EQ(desc.vrec_header(&p, &desc), 0);
		EXPECT_EQ(desc.header_size, 19);
		const auto program = sample_program(189);
		const set_result r = finish(desc, program, p);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.image, expected_image(program, version));

		offer(sample_program(largest));
		EXPECT_EQ(desc.header_size, 4);
	}
}

TEST(bootromhdr_build, images_match_an_independent_reading)
{
	for (int version : {0, 1}) {
		for (size_t size :
		     {61u, 77u, 100u, 188u, 189u, 237u, 244u, 252u, 253u, 1000u, 4093u}) {
			if (version == 1 && size < 77)
				continue;
			const auto program = sample_program(size);
			const set_result r = build(version, program);
			ASSERT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.image, expected_image(program, version))
				<< "version " << version << ", " << size << " bytes";
		}
	}
	// Whatever the header room holds ends up as header or padding.
	const auto program = sample_program(189);
	program_file file(program);
	tool_params p{};
	p.data_file = file.path();
	image_type_desc &desc = record(1);
	desc.vrec_header(&p, &desc);
	std::vector<uint8_t> dirty(19, 0xCC);
	dirty.insert(dirty.end(), program.begin(), program.end());
	EXPECT_EQ(desc.set_header(dirty.data(), int64_t(dirty.size()), -1, &p), 0);
	EXPECT_EQ(dirty, expected_image(program, 1));

	EXPECT_EQ(build(0, sample_program(188)).image.size(), 192u);
	const set_result padded = build(1, sample_program(189));
	ASSERT_EQ(padded.image.size(), 208u);
	EXPECT_EQ(std::vector<uint8_t>(padded.image.begin() + 189, padded.image.begin() + 204),
		  std::vector<uint8_t>(15, 0));
	for (size_t size = 237; size <= 252; size++)
		EXPECT_EQ(build(size % 2, sample_program(size)).image.size(), 256u) << size;
}

TEST(bootromhdr_build, worked_header_checksums)
{
	auto header = [](const std::vector<uint8_t> &image, size_t len) {
		return std::vector<uint8_t>(image.begin() + 0x40, image.begin() + 0x40 + long(len));
	};
	const auto program = sample_program(250);
	EXPECT_EQ(header(build(0, program).image, 12),
		  (std::vector<uint8_t>{0x41, 0x53, 0x30, 0x31, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00,
					0x35, 0x01}));
	EXPECT_EQ(
		header(build(1, program).image, 20),
		(std::vector<uint8_t>{0x41, 0x53, 0x30, 0x31, 0x01, 0x00, 0x14, 0x00, 0x00, 0x01,
				      0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f, 0x01}));
	tool_params entry{};
	entry.entry_given = 1;
	entry.entry_point = 0x40;
	const set_result with_entry = build(1, program, entry);
	EXPECT_EQ(
		header(with_entry.image, 20),
		(std::vector<uint8_t>{0x41, 0x53, 0x30, 0x31, 0x01, 0x00, 0x14, 0x00, 0x00, 0x01,
				      0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4b, 0x01}));
	EXPECT_EQ(with_entry.image, expected_image(program, 1, 0x40));
	// An entry point that was not given is not used, whatever its value.
	entry.entry_given = 0;
	EXPECT_EQ(build(1, program, entry).image, expected_image(program, 1));
}

TEST(bootromhdr_build, largest_images_verify)
{
	const set_result v0 = build(0, sample_program(65532));
	ASSERT_EQ(v0.image.size(), 65536u);
	EXPECT_EQ(le16(v0.image, 0x46), 0x4000);
	EXPECT_EQ(verify(v0.image).result, 0);

	const set_result v1 = build(1, sample_program(262140));
	ASSERT_EQ(v1.image.size(), 0x40000u);
	EXPECT_EQ(le32(v1.image, 0x48), 0x40000u);
	EXPECT_EQ(verify(v1.image).result, 0);
}

TEST(bootromhdr_build, refuses_a_program_too_short_for_its_header)
{
	struct {
		int version;
		size_t size;
		bool made;
	} const rows[] = {{0, 60, false}, {0, 61, true}, {1, 61, false},
			  {1, 76, false}, {1, 77, true}, {0, 1, false}};
	for (const auto &row : rows) {
		const auto program = sample_program(row.size);
		const set_result r = build(row.version, program);
		if (row.made) {
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.image, expected_image(program, row.version));
			continue;
		}
		EXPECT_NE(r.status, 0) << row.size;
		EXPECT_NE(r.err.find("Error: a program of " + std::to_string(row.size) + " bytes"),
			  std::string::npos)
			<< r.err;
		// Nothing written: still the header room followed by the program.
		const size_t room = r.image.size() - program.size();
		EXPECT_EQ(std::vector<uint8_t>(r.image.begin() + long(room), r.image.end()),
			  program);
		EXPECT_EQ(std::vector<uint8_t>(r.image.begin(), r.image.begin() + long(room)),
			  std::vector<uint8_t>(room, 0));
	}
}

// Each case changes one thing in a good 256-byte image of either version.
TEST(bootromhdr_verify, corruption_is_refused_and_only_the_crc_speaks)
{
	struct corruption {
		const char *what;
		void (*change)(std::vector<uint8_t> &image, int version);
		bool crc_message;
	};
	const corruption cases[] = {
		{"validation word", [](auto &img, int) { img[0x43] = '2'; }, false},
		{"flags (checksum fails)", [](auto &img, int) { img[0x45] ^= 0x01; }, false},
		{"checksum field", [](auto &img, int v) { img[0x40 + (v ? 18 : 10)] ^= 0x01; },
		 false},
		{"version 2",
		 [](auto &img, int v) {
			 img[0x44] = 2;
			 fix_header_sum(img, v);
		 },
		 false},
		{"high byte of Reserved",
		 [](auto &img, int v) { img[0x40 + (v ? 17 : 9)] ^= 0x5a; }, true},
		{"low byte of Reserved, checksum fixed",
		 [](auto &img, int v) {
			 img[0x40 + (v ? 16 : 8)] = 0x77;
			 fix_header_sum(img, v);
		 },
		 true},
		{"program byte", [](auto &img, int) { img[3] ^= 0x80; }, true},
		{"padding byte", [](auto &img, int) { img[250] = 1; }, true},
		{"program length above the maximum",
		 [](auto &img, int v) {
			 if (v)
				 set_le32(img, 0x48, 0x40004);
			 else
				 set_le16(img, 0x46, 0x4001);
			 fix_header_sum(img, v);
		 },
		 false},
		{"program length negative",
		 [](auto &img, int v) {
			 if (v)
				 set_le32(img, 0x48, 0x80000100u);
			 else
				 set_le16(img, 0x46, 0); // zero words
			 fix_header_sum(img, v);
		 },
		 false},
		{"program length 60",
		 [](auto &img, int v) {
			 if (v)
				 set_le32(img, 0x48, 60);
			 else
				 set_le16(img, 0x46, 15);
			 fix_header_sum(img, v);
		 },
		 false},
	};
	for (int version : {0, 1}) {
		const auto good = expected_image(sample_program(250), version);
		ASSERT_EQ(verify(good).result, 0);
		for (const corruption &c : cases) {
			auto image = good;
			c.change(image, version);
			const verdict v = verify(image);
			EXPECT_EQ(v.result, -1) << c.what << ", version " << version;
			const std::string want =
				c.crc_message ? crc_message(le32(good, 252),
							    crc32_bzip2(image.data(), 252))
					      : "";
			EXPECT_EQ(v.err, want) << c.what << ", version " << version;
		}
	}
}

TEST(bootromhdr_verify, program_length_of_64_passes_and_63_does_not)
{
	// The CRC word then lies at 60, before the header; the verifier takes
	// the length from the header alone.
	for (int version : {0, 1}) {
		auto image = expected_image(sample_program(250), version);
		if (version)
			set_le32(image, 0x48, 64);
		else
			set_le16(image, 0x46, 16);
		fix_header_sum(image, version);
		fix_crc(image, 64);
		EXPECT_EQ(verify(image).result, 0) << version;
	}
	auto image = expected_image(sample_program(250), 1);
	set_le32(image, 0x48, 63);
	fix_header_sum(image, 1);
	fix_crc(image, 63);
	const verdict v = verify(image);
	EXPECT_EQ(v.result, -1);
	EXPECT_EQ(v.err, "");
}

TEST(bootromhdr_verify, bytes_at_hand_bound_the_check)
{
	// A good 112-byte image: verify_header needs 128 bytes at hand.
	auto small = expected_image(sample_program(100), 1);
	ASSERT_EQ(small.size(), 112u);
	small.resize(200, 0xEE);
	EXPECT_EQ(verify(small, 127).result, -1);
	EXPECT_EQ(verify(small, 127).err, "");
	EXPECT_EQ(verify(small, 128).result, 0);
	EXPECT_NE(listing(small, 112).find("Program length\t: 0x00000070\n"), std::string::npos);

	// Trailing bytes after the CRC word are outside the image.
	auto trailing = expected_image(sample_program(250), 0);
	trailing.insert(trailing.end(), 1000, 0xFF);
	EXPECT_EQ(verify(trailing).result, 0);

	// A Program length past the bytes at hand is not sane, whether the
	// CRC would match or not, and nothing beyond them is read.
	const auto good = expected_image(sample_program(250), 1);
	for (size_t size : {size_t(255), size_t(200), size_t(128)}) {
		const verdict v = verify(good, size);
		EXPECT_EQ(v.result, -1) << size;
		EXPECT_EQ(v.err, "") << size;
	}
	for (size_t size : {size_t(0), size_t(0x44), size_t(0x45), size_t(0x53), size_t(255)})
		EXPECT_EQ(listing(good, size), "Not a sane SOCFPGA preloader\n") << size;
	EXPECT_EQ(listing(good, 256).substr(0, 10), "Image Type");
}

TEST(bootromhdr_print, lists_both_versions_field_by_field)
{
	const auto program = sample_program(240);
	EXPECT_EQ(listing(expected_image(program, 1), 256), "Image Type\t: Arria 10 SoC Image\n"
							    "Validation word\t: 0x31305341\n"
							    "Version\t\t: 0x00000001\n"
							    "Flags\t\t: 0x00000000\n"
							    "Header length\t: 0x00000014\n"
							    "Program length\t: 0x00000100\n"
							    "Program entry\t: 0x00000014\n"
							    "Header checksum\t: 0x0000011f\n");
	EXPECT_EQ(listing(expected_image(program, 0), 256),
		  "Image Type\t: Cyclone V / Arria V SoC Image\n"
		  "Validation word\t: 0x31305341\n"
		  "Version\t\t: 0x00000000\n"
		  "Flags\t\t: 0x00000000\n"
		  "Program length\t: 0x00000040\n"
		  "Header checksum\t: 0x00000135\n");
}

TEST(bootromhdr_print, a_damaged_image_is_not_listed)
{
	auto image = expected_image(sample_program(240), 1);
	const uint32_t stored = le32(image, 252);
	image[0x51] = 0x99; // high byte of Reserved: only the CRC notices
	testing::internal::CaptureStderr();
	EXPECT_EQ(listing(image, 256), "Not a sane SOCFPGA preloader\n");
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  crc_message(stored, crc32_bzip2(image.data(), 252)));
}

} // namespace
