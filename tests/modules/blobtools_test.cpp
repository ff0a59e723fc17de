// SPDX-License-Identifier: BSD-2-Clause
// The blob file helpers on real files.
#include "blobtools.h"
#include "imagelib.h"
#include "run_tool.h"

#include <libfdt.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace bw::test;

// Returns what fn prints to stderr. GoogleTest allows one stderr capture at a time, so fn must not
// open another. An ASSERT inside fn would leave just the lambda, not the test.
std::string stderr_of(const std::function<void()> &fn)
{
	testing::internal::CaptureStderr();
	fn();
	return testing::internal::GetCapturedStderr();
}

TEST(fit_verify_header, accepts_fits_and_warns_about_unit_addresses)
{
	auto fit = read_file(fixture_path("roundtrip.dtb"));
	std::string err = stderr_of(
		[&] { EXPECT_EQ(fit_verify_header(fit.data(), int(fit.size()), nullptr), 0); });
	EXPECT_EQ(err, "");

	// A unit address draws a warning but no refusal: the result is still 0.
	auto with_at = read_file(fixture_path("config-edge.dtb"));
	err = stderr_of([&] {
		EXPECT_EQ(fit_verify_header(with_at.data(), int(with_at.size()), nullptr), 0);
	});
	EXPECT_EQ(err, "Image contains unit addresses @, this will break signing\n");

	// Not a FIT (no /images), and not a tree at all: refused in silence.
	auto keys = read_file(fixture_path("keys-one.dtb"));
	std::vector<uint8_t> junk(64, 0x5a);
	err = stderr_of([&] {
		EXPECT_EQ(fit_verify_header(keys.data(), int(keys.size()), nullptr), 1);
		EXPECT_EQ(fit_verify_header(junk.data(), int(junk.size()), nullptr), 1);
	});
	EXPECT_EQ(err, "");
	// One byte less than the file holds is too little for the tree's own size. The next call
	// passes the largest possible size, so the size test cannot fail and the missing /images
	// decides.
	EXPECT_EQ(fit_check_format(fit.data(), fit.size() - 1), -EFBIG);
	EXPECT_EQ(fit_check_format(keys.data(), ~uint64_t(0)), -ENOENT);
}

TEST(fit_check_image_types, only_the_fit_type)
{
	EXPECT_EQ(fit_check_image_types(8), 0);
	for (int type : {0, 7, 9, 19, 35, 255})
		EXPECT_EQ(fit_check_image_types(uint8_t(type)), 1) << type;
}

// Owns what mmap_fdt hands out. The destructor unmaps info.st_size bytes, so after growing a file
// st_size must be the grown size. The defaults -1 and null mean there is nothing to release. A
// copy would release both twice.
struct mapping {
	int fd = -1;
	void *blob = nullptr;
	struct stat info {};
	~mapping()
	{
		if (blob)
			munmap(blob, size_t(info.st_size));
		if (fd >= 0)
			close(fd);
	}
};

TEST(mmap_fdt, maps_and_grows_a_tree_file)
{
	scratch_dir dir;
	const auto original = read_file(fixture_path("keys-one.dtb"));
	const std::string path = dir.file("keys.dtb");
	write_file(path, original);
	{
		mapping m;
		m.fd = mmap_fdt("tool", path.c_str(), 0, &m.blob, &m.info, 0, 1);
		ASSERT_GE(m.fd, 0);
		EXPECT_EQ(size_t(m.info.st_size), original.size());
		EXPECT_EQ(fdt_totalsize(m.blob), original.size());
	}
	{
		mapping m;
		// Growing must raise both the file size and the tree's own total size: libfdt takes the
		// room for a new property from the latter, so the added 4096 bytes are what
		// fdt_setprop_string can use.
		m.fd = mmap_fdt("tool", path.c_str(), 4096, &m.blob, &m.info, 0, 0);
		ASSERT_GE(m.fd, 0);
		EXPECT_EQ(size_t(m.info.st_size), original.size() + 4096);
		EXPECT_EQ(fdt_totalsize(m.blob), original.size() + 4096);
		// A shared mapping: what the caller writes reaches the file.
		ASSERT_EQ(fdt_setprop_string(m.blob, 0, "added", "yes"), 0);
	}
	// Read after the block has ended, so the mapping is already gone and the property is found in
	// the file itself.
	const auto grown = read_file(path);
	EXPECT_EQ(grown.size(), original.size() + 4096);
	EXPECT_EQ(fdt_totalsize(grown.data()), grown.size());
	EXPECT_STREQ(static_cast<const char *>(fdt_getprop(grown.data(), 0, "added", nullptr)),
		     "yes");
}

TEST(mmap_fdt, failures_name_the_tool_and_the_file)
{
	scratch_dir dir;
	const std::string tree = dir.file("keys.dtb"), junk = dir.file("junk"),
			  tiny = dir.file("tiny"), missing = dir.file("missing");
	write_file(tree, read_file(fixture_path("keys-one.dtb")));
	struct row {
		std::string path;
		uint64_t grow;
		uint8_t read_only;
		std::string message;
	};
	// No file, 100 bytes that are no tree, the magic number without the rest of a header, and a
	// valid tree that is to grow although it is opened read-only.
	const row rows[] = {
		{missing, 0, 0, "tool: Can't open " + missing + ": No such file or directory\n"},
		{junk, 0, 0, "tool: Invalid FIT blob\n"},
		{tiny, 0, 1, "tool: Invalid FIT blob\n"},
		{tree, 4096, 1, "tool: Can't expand " + tree + ": Invalid argument\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.path);
		write_file(junk, std::vector<uint8_t>(100, 'j'));
		write_file(tiny, {0xd0, 0x0d, 0xfe, 0xed});
		// 0 has to go first: the run with 1 deletes the file. Hence junk and tiny are rewritten
		// for each row, and the tree after each of its runs.
		for (const uint8_t unlink_on_error : {0, 1}) {
			mapping m;
			const std::string err = stderr_of([&] {
				m.fd = mmap_fdt("tool", r.path.c_str(), r.grow, &m.blob, &m.info,
						unlink_on_error, r.read_only);
			});
			EXPECT_EQ(m.fd, -1);
			EXPECT_EQ(err, r.message);
			EXPECT_EQ(access(r.path.c_str(), F_OK) == 0,
				  r.path != missing && !unlink_on_error);
			if (r.path == tree)
				write_file(tree, read_file(fixture_path("keys-one.dtb")));
		}
	}
}

TEST(copyfile, copies_exactly_the_source)
{
	scratch_dir dir;
	const std::string dst = dir.file("dst");
	std::vector<uint8_t> odd(1025);
	// Steps of 7 modulo 256 make neighbouring bytes differ (i = 37 gives 259, stored as 3), so
	// lost or shifted bytes show.
	for (size_t i = 0; i < odd.size(); i++)
		odd[i] = uint8_t(i * 7);
	for (const auto &content : {std::vector<uint8_t>{}, odd, std::vector<uint8_t>(512, 1)}) {
		SCOPED_TRACE(content.size());
		const std::string src = dir.file("src");
		write_file(src, content);
		// Over a longer file: the destination is cut first.
		write_file(dst, std::vector<uint8_t>(5000, 0xee));
		EXPECT_EQ(copyfile(src.c_str(), dst.c_str()), 0);
		EXPECT_EQ(read_file(dst), content);
	}
	const std::string missing = dir.file("missing");
	std::string out = stdout_of([&] { EXPECT_EQ(copyfile(missing.c_str(), dst.c_str()), -1); });
	EXPECT_EQ(out, "Can't open file " + missing + " (No such file or directory)\n");
	const std::string bad_dst = dir.file("no/such/dir");
	out = stdout_of([&] { EXPECT_EQ(copyfile(dst.c_str(), bad_dst.c_str()), -1); });
	EXPECT_EQ(out, "Can't open file " + bad_dst + " (No such file or directory)\n");
	// A directory can be opened for reading but not read, which reaches the read failure instead
	// of the open failure.
	out = stdout_of([&] { EXPECT_EQ(copyfile(dir.path().c_str(), dst.c_str()), -1); });
	EXPECT_EQ(out, "Can't read file " + dir.path() + "\n");
}

TEST(summary_show, reports_what_was_written)
{
	signing_summary s{};
	std::snprintf(s.signature_node, sizeof(s.signature_node),
		      "/configurations/conf-1/signature-1");
	std::snprintf(s.public_key_node, sizeof(s.public_key_node), "/signature/key-dev");
	// The node names are filled in, but signature_written is still 0, and that alone keeps the
	// summary silent.
	EXPECT_EQ(stdout_of([&] { summary_show(&s, "a.itb", "keys.dtb"); }), "");
	s.signature_written = 1;
	EXPECT_EQ(stdout_of([&] { summary_show(&s, "a.itb", "keys.dtb"); }),
		  "Signature written to 'a.itb', node '/configurations/conf-1/signature-1'\n"
		  "Public key written to 'keys.dtb', node '/signature/key-dev'\n");
	EXPECT_EQ(stdout_of([&] { summary_show(&s, "a.itb", nullptr); }),
		  "Signature written to 'a.itb', node '/configurations/conf-1/signature-1'\n");
}

} // namespace
