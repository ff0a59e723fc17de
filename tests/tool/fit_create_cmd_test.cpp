// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit create and fit extract: FITs made from files or from an
// image-tree source, read back by dtc's own tools, OpenSSL, the command-line
// compressors and the rest of bootwright.
#include "run_tool.h"

#include <libfdt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace bw::test;
using bytes = std::vector<uint8_t>;

// What a shell command printed, its trailing newline dropped.
std::string output_of(const std::string &cmd)
{
	// Collects standard output only; a command whose messages on standard error matter has to add
	// 2>&1 itself.
	std::string text;
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, p)) > 0)
			text.append(buf, n);
		// pclose gives the status of the shell, and for a pipeline that is the status of its last
		// command. A caller that expects an earlier command to fail can end the pipeline with one
		// that succeeds.
		EXPECT_EQ(pclose(p), 0) << cmd;
	}
	// All newlines at the end go, as in shell command substitution, so expected values can be
	// written without them.
	while (!text.empty() && text.back() == '\n')
		text.pop_back();
	return text;
}

// Reads a property as a string with dtc's own tool, so the check does not rest on bootwright's
// reading of its own output.
std::string fdtget(const std::string &fit, const std::string &node, const std::string &prop)
{
	return output_of(std::string(BW_FDTGET) + " -t s " + fit + " " + node + " " + prop);
}

// The hex digest that the OpenSSL command line computes over a file.
std::string openssl_digest(const char *algo, const std::string &file)
{
	// With -r the digest comes first on the line and the file name after it, so cutting at the
	// first blank leaves the bare hex.
	return output_of(std::string(BW_OPENSSL) + " dgst -" + algo + " -r " + file +
			 " | cut -d' ' -f1");
}

// The length is an int because it comes straight from fdt_getprop. Zero or a negative length gives
// an empty string.
std::string hex(const void *data, int len)
{
	std::string text;
	// Two digits and the terminating NUL that snprintf writes.
	char two[3];
	for (int i = 0; i < len; i++) {
		std::snprintf(two, sizeof two, "%02x", static_cast<const uint8_t *>(data)[i]);
		text += two;
	}
	return text;
}

// A linear congruential generator: the same size and seed give the same bytes in each run. A test
// can therefore rebuild what an input held instead of keeping a copy. Unsigned arithmetic makes
// the overflow in each step well defined.
bytes random_bytes(size_t size, unsigned seed)
{
	bytes b(size);
	for (size_t i = 0; i < size; i++) {
		seed = seed * 1103515245 + 12345;
		// The low bits of such a generator repeat after very few steps, so the byte is taken from
		// bits 16 to 23.
		b[i] = uint8_t(seed >> 16);
	}
	return b;
}

// An image's data as a loader finds it: inline, or "data-size" bytes at
// "data-offset" after the tree rounded up to 4 bytes. Also where it starts.
bytes image_data(const bytes &file, const std::string &image, uint64_t *start = nullptr)
{
	const int node = fdt_path_offset(file.data(), ("/images/" + image).c_str());
	EXPECT_GE(node, 0) << image;
	int len = 0;
	if (const auto *p =
		    static_cast<const uint8_t *>(fdt_getprop(file.data(), node, "data", &len))) {
		// p points into `file` itself, so the difference is the offset of the data in the file,
		// which the tests use to change single bytes there.
		if (start)
			*start = uint64_t(p - file.data());
		return bytes(p, p + len);
	}
	const auto *off = static_cast<const fdt32_t *>(
		fdt_getprop(file.data(), node, "data-offset", nullptr));
	const auto *size =
		static_cast<const fdt32_t *>(fdt_getprop(file.data(), node, "data-size", nullptr));
	EXPECT_TRUE(off && size) << image << " has no data";
	// The check above only records a failure, so this return is what keeps the null pointers from
	// being read.
	if (!off || !size)
		return {};
	// Adding 3 and clearing the low two bits rounds up to a multiple of 4. A tree of 1001 bytes
	// ends at 1004 after padding, so data at offset 256 starts at 1260 in the file.
	const uint64_t at = ((fdt_totalsize(file.data()) + 3) & ~3u) + fdt32_ld(off);
	EXPECT_LE(at + fdt32_ld(size), file.size());
	if (start)
		*start = at;
	return bytes(file.begin() + long(at), file.begin() + long(at + fdt32_ld(size)));
}

// Input files in a scratch directory that lives as long as the object. Members are initialised in
// the order they are declared, so `dir` must stay first: the paths after it are made by calling
// it.
struct inputs {
	scratch_dir dir;
	// The names matter beyond this struct. The base name of the kernel is expected as the image's
	// description, and the image-tree sources below name Image and board-a.dtb in /incbin/.
	std::string kernel = dir.file("Image"), fdt1 = dir.file("board-a.dtb"),
		    fdt2 = dir.file("board-b.dtb"), ramdisk = dir.file("initrd"),
		    loadable = dir.file("tee.bin");
	inputs()
	{
		// Three of the sizes are not multiples of 4 (5001, 777 and 123), so data stored one after
		// another needs padding to stay aligned. The different seeds keep the files apart, so
		// images stored under the wrong name would be noticed.
		write_file(kernel, random_bytes(5001, 1));
		write_file(fdt1, random_bytes(777, 2));
		write_file(fdt2, random_bytes(123, 3));
		write_file(ramdisk, random_bytes(3000, 4));
		write_file(loadable, random_bytes(64, 5));
	}
	// The two --fdt options are what make two configurations, conf-1 with the first tree and
	// conf-2 with the second.
	std::vector<std::string> all_files() const
	{
		return {"--kernel", kernel,      "--fdt", fdt1,         "--fdt",
			fdt2,       "--ramdisk", ramdisk, "--loadable", loadable};
	}
};

// Joins argument lists, keeping their order. The left side is taken by value, so the caller's list
// is left alone.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST(fit_create_command, dtc_tools_and_openssl_read_back_what_was_made)
{
	struct layout_case {
		const char *name;
		std::vector<std::string> options;
		uint64_t align; // of each external start in the file; 0 inline
	};
	// The same inputs in three layouts. Apart from where the data starts, the checks in the body
	// are the same for each of them.
	for (const layout_case &c :
	     {layout_case{"inline", {}, 0}, layout_case{"external", {"--external"}, 4},
	      layout_case{"external, aligned", {"--external", "--align", "256"}, 256}}) {
		SCOPED_TRACE(c.name);
		inputs in;
		const std::string out = in.dir.file("out.itb");
		const tool_result r = run_tool(
			std::vector<std::string>{"fit", "create", "-o", out, "--hash", "sha256",
						 "--hash", "sha1", "--load", "0x40080000",
						 "--description", "test board"} +
			in.all_files() + c.options);
		ASSERT_EQ(r.status, 0) << r.err;

		EXPECT_EQ(fdtget(out, "/", "description"), "test board");
		EXPECT_EQ(fdtget(out, "/images/kernel-1", "type"), "kernel");
		EXPECT_EQ(fdtget(out, "/images/kernel-1", "arch"), "arm64");
		EXPECT_EQ(fdtget(out, "/images/kernel-1", "os"), "linux");
		EXPECT_EQ(fdtget(out, "/images/kernel-1", "compression"), "none");
		EXPECT_EQ(fdtget(out, "/images/kernel-1", "description"), "Image");
		// -t x prints the cell in hex. Only --load was given, so this also checks that a kernel's
		// entry defaults to its load address.
		EXPECT_EQ(output_of(std::string(BW_FDTGET) + " -t x " + out +
				    " /images/kernel-1 entry"),
			  "40080000");
		EXPECT_EQ(fdtget(out, "/images/fdt-2", "type"), "flat_dt");
		EXPECT_EQ(fdtget(out, "/images/ramdisk-1", "type"), "ramdisk");
		EXPECT_EQ(fdtget(out, "/images/loadable-1", "type"), "firmware");
		EXPECT_EQ(fdtget(out, "/configurations", "default"), "conf-1");
		for (const char *conf : {"conf-1", "conf-2"}) {
			const std::string node = std::string("/configurations/") + conf;
			EXPECT_EQ(fdtget(out, node, "kernel"), "kernel-1");
			EXPECT_EQ(fdtget(out, node, "ramdisk"), "ramdisk-1");
			EXPECT_EQ(fdtget(out, node, "loadables"), "loadable-1");
		}
		EXPECT_EQ(fdtget(out, "/configurations/conf-1", "fdt"), "fdt-1");
		EXPECT_EQ(fdtget(out, "/configurations/conf-2", "fdt"), "fdt-2");
		// -l lists the subnodes one to a line, which shows that there are two configurations and
		// no third.
		const std::string listing =
			output_of(std::string(BW_FDTGET) + " -l " + out + " /configurations");
		EXPECT_EQ(listing, "conf-1\nconf-2");

		const bytes file = read_file(out);
		const struct {
			const char *image;
			std::string path;
		} images[] = {{"kernel-1", in.kernel},
			      {"fdt-1", in.fdt1},
			      {"fdt-2", in.fdt2},
			      {"ramdisk-1", in.ramdisk},
			      {"loadable-1", in.loadable}};
		for (const auto &image : images) {
			SCOPED_TRACE(image.image);
			uint64_t start = 0;
			EXPECT_TRUE(image_data(file, image.image, &start) == read_file(image.path));
			// Inline data has no promised alignment, and a modulus of 0 would be undefined.
			if (c.align) {
				EXPECT_EQ(start % c.align, 0u);
			}
			// Hash nodes are numbered in the order of the --hash options: hash-1 is the sha256 and
			// hash-2 the sha1.
			const int node = fdt_path_offset(
				file.data(),
				(std::string("/images/") + image.image + "/hash-1").c_str());
			int len = 0;
			const void *v = fdt_getprop(file.data(), node, "value", &len);
			ASSERT_NE(v, nullptr);
			// OpenSSL digests the input file and not the bytes found in the FIT, so the value is
			// checked against what the user supplied.
			EXPECT_EQ(hex(v, len), openssl_digest("sha256", image.path));
			const int node2 = fdt_path_offset(
				file.data(),
				(std::string("/images/") + image.image + "/hash-2").c_str());
			v = fdt_getprop(file.data(), node2, "value", &len);
			ASSERT_NE(v, nullptr);
			EXPECT_EQ(hex(v, len), openssl_digest("sha1", image.path));
		}
	}
}

// Takes one FIT through create, sign, verify and extract. Create only leaves room and signature
// nodes; sign fills them and writes the public keys to the control tree, which verify then reads,
// so the order of the steps is fixed.
TEST(fit_create_command, a_made_fit_signs_verifies_and_extracts)
{
	for (const bool external : {false, true}) {
		SCOPED_TRACE(external ? "external" : "inline");
		inputs in;
		const std::string made = in.dir.file("made.itb"), fit = in.dir.file("signed.itb"),
				  ctl = in.dir.file("ctl.dtb");
		// --sign takes the algorithm, a colon and the name of the key, which here happens to be
		// the same as the second half of the algorithm.
		std::vector<std::string> create = {
			"fit",   "create", "-o",    made,    "--kernel", in.kernel,
			"--fdt", in.fdt1,  "--fdt", in.fdt2, "--sign",   "sha256,rsa2048:rsa2048"};
		if (external)
			create.insert(create.end(), {"--external", "--align", "256"});
		tool_result r = run_tool(create);
		ASSERT_EQ(r.status, 0) << r.err;
		r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
			      "--require", "conf", "-o", fit, made});
		ASSERT_EQ(r.status, 0) << r.err;
		if (external) {
			// The tree grew into the room left for it: the data lies where
			// it was made, still aligned.
			const bytes before = read_file(made), after = read_file(fit);
			// Without this check the comparison of offsets below would prove little: a tree that
			// had not grown would leave the data in place anyway.
			EXPECT_GT(fdt_totalsize(after.data()), fdt_totalsize(before.data()));
			for (const char *image : {"kernel-1", "fdt-1", "fdt-2"}) {
				uint64_t was = 0, is = 0;
				EXPECT_TRUE(image_data(after, image, &is) ==
					    image_data(before, image, &was));
				// Equal starts mean that signing did not move the data, even though the tree
				// before it became longer.
				EXPECT_EQ(is, was) << image;
				EXPECT_EQ(is % 256, 0u) << image;
			}
		}
		EXPECT_EQ(count_of(r.out, "Signed '/configurations/"), 2u) << r.out;
		r = run_tool({"fit", "verify", "--keys", ctl, fit});
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(count_of(r.out, "signature verified"), 2u) << r.out;

		const std::string got = in.dir.file("fdt2.out");
		// Extraction is done from the signed file, and of the second fdt, so a mix-up with the
		// first image of that kind would show.
		r = run_tool({"fit", "extract", "--image", "fdt-2", "-o", got, fit});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(read_file(got) == read_file(in.fdt2));
	}
}

TEST(fit_create_command, compressed_kernels_decompress_with_the_command_line_tools)
{
	struct compressor {
		const char *name, *tool;
		const char *levels[3]; // none given, the default named, the highest
	};
	// The third entry only has to differ from the default. For bzip2 the default of 9 is already
	// the highest level, so 1 is used, and for lzma 0.
	const compressor cases[] = {
		{"gzip", BW_GZIP, {nullptr, "6", "9"}},   {"lz4", BW_LZ4, {nullptr, "1", "12"}},
		{"zstd", BW_ZSTD, {nullptr, "3", "19"}},  {"lzma", BW_LZMA, {nullptr, "6", "0"}},
		{"bzip2", BW_BZIP2, {nullptr, "9", "1"}},
	};
	inputs in;
	std::string text;
	// Repeated text that shrinks far below the quarter asked for later. The changing number keeps
	// it from being one short pattern, so that different levels have something to do differently.
	while (text.size() < 300000)
		text += "a kernel compresses well when it repeats itself " +
			std::to_string(text.size() % 97) + "\n";
	write_file(in.kernel, bytes(text.begin(), text.end()));
	for (const compressor &c : cases) {
		bytes made[3];
		for (int l = 0; l < 3; l++) {
			SCOPED_TRACE(std::string(c.name) + " level " +
				     (c.levels[l] ? c.levels[l] : "-"));
			const std::string fit = in.dir.file("c.itb"),
					  stored = in.dir.file("stored"),
					  plain = in.dir.file("plain");
			std::vector<std::string> args = {"fit",        "create",   "-o",
							 fit,          "--kernel", in.kernel,
							 "--compress", c.name,     "--external"};
			if (c.levels[l])
				args = args + std::vector<std::string>{"--level", c.levels[l]};
			// A fixed epoch gives each run the same timestamp. The FITs are compared byte for byte
			// after the loop, and a clock reading in them would make equal levels look different.
			tool_result r = run_tool(args, {"SOURCE_DATE_EPOCH=1"});
			ASSERT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(fdtget(fit, "/images/kernel-1", "compression"), c.name);
			made[l] = read_file(fit);

			// Without --decompress the image comes out as it is stored, which is what the
			// command-line tool needs to be given.
			r = run_tool({"fit", "extract", "--image", "kernel-1", "-o", stored, fit});
			ASSERT_EQ(r.status, 0) << r.err;
			EXPECT_LT(read_file(stored).size(), text.size() / 4);
			// cmp is last in the pipeline, so its status is the one returned: 0 only if the tool's
			// output equals the original kernel file.
			const std::string cmd = std::string(c.tool) + " -dc < " + stored +
						" | cmp -s - " + in.kernel;
			EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
			r = run_tool({"fit", "extract", "--image", "kernel-1", "--decompress", "-o",
				      plain, fit});
			ASSERT_EQ(r.status, 0) << r.err;
			EXPECT_TRUE(read_file(plain) == read_file(in.kernel));
		}
		// The default is the command-line tool's level, and the level
		// given is the level used.
		EXPECT_TRUE(made[0] == made[1]) << c.name;
		// If --level were ignored both files would be equal, and the comparison above would still
		// pass.
		EXPECT_FALSE(made[1] == made[2]) << c.name;
	}
}

// A level outside what the compressor takes is named with its range, and
// --level means nothing without --compress.
TEST(fit_create_command, compression_levels_are_checked_per_compressor)
{
	inputs in;
	const std::string out = in.dir.file("out.itb");
	// Each pair holds the options and a piece of text that standard error must contain.
	const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
		{{"--compress", "gzip", "--level", "10"},
		 "--level 10: gzip compresses at levels 1 to 9"},
		{{"--compress", "gzip", "--level", "0"}, "gzip compresses at levels 1 to 9"},
		{{"--compress", "lz4", "--level", "13"}, "lz4 compresses at levels 1 to 12"},
		{{"--compress", "zstd", "--level", "20"}, "zstd compresses at levels 1 to 19"},
		{{"--compress", "bzip2", "--level", "0"}, "bzip2 compresses at levels 1 to 9"},
		{{"--compress", "lzma", "--level", "99"}, "lzma compresses at levels 0 to 9"},
		{{"--compress", "lzma", "--level", "-1"}, "--level"},
		{{"--level", "3"}, "--compress"},
	};
	for (const auto &[args, says] : cases) {
		SCOPED_TRACE(says);
		const tool_result r = run_tool(std::vector<std::string>{"fit", "create", "-o", out,
									"--kernel", in.kernel} +
					       args);
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
		// access fails when the file does not exist, so a refused request must not leave an output
		// behind.
		EXPECT_NE(access(out.c_str(), F_OK), 0);
	}
}

// Inputs read once: FIFOs and /dev/stdin give the FIT that regular files
// of the same names give, inline and after the tree, compressed or not
// (not zstd: its frame records the size of a file, as zstd's own does).
TEST(fit_create_command, pipes_give_what_files_give)
{
	inputs in;
	// The FIFOs get a directory of their own so that they can bear the same base names as the
	// regular files. The name is stored as the image's description, and another name would make
	// the two FITs differ.
	scratch_dir fifos;
	const std::string kernel = fifos.file("Image"), ramdisk = fifos.file("initrd");
	ASSERT_EQ(mkfifo(kernel.c_str(), 0600), 0);
	ASSERT_EQ(mkfifo(ramdisk.c_str(), 0600), 0);
	const std::vector<std::vector<std::string>> cases = {
		{},
		{"--external", "--align", "64"},
		{"--compress", "lz4"},
		{"--compress", "gzip", "--external"},
	};
	for (const auto &extra : cases) {
		SCOPED_TRACE(extra.empty() ? "inline" : extra[0] + " " + extra.back());
		const std::string want = in.dir.file("want.itb"), got = in.dir.file("got.itb");
		tool_result r = run_tool(
			std::vector<std::string>{"fit", "create", "-o", want, "--kernel", in.kernel,
						 "--fdt", in.fdt1, "--ramdisk", in.ramdisk} +
				extra,
			{"SOURCE_DATE_EPOCH=1"});
		ASSERT_EQ(r.status, 0) << r.err;
		// Opening a FIFO for writing blocks until a reader opens it, so each cat runs in the
		// background; in the foreground the shell would wait forever and never start the tool. The
		// epoch is set to the same value as in the run with regular files.
		std::string cmd =
			"(cat " + in.kernel + " > " + kernel + " &); (cat " + in.ramdisk + " > " +
			ramdisk + " &); SOURCE_DATE_EPOCH=1 " BW_TOOL_PATH " fit create -o " + got +
			" --kernel " + kernel + " --fdt " + in.fdt1 + " --ramdisk " + ramdisk;
		for (const std::string &e : extra)
			cmd += " " + e;
		ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
		EXPECT_TRUE(read_file(got) == read_file(want));
	}
	// Standard input, and a pipe named twice, which only one image could
	// have read.
	const std::string fit = in.dir.file("stdin.itb"), out = in.dir.file("kernel");
	// The tool is the last command of the pipeline, so the status checked below is its own and not
	// that of cat.
	std::string cmd = "cat " + in.kernel + " | " BW_TOOL_PATH " fit create -o " + fit +
			  " --kernel /dev/stdin --external";
	ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
	// The description is again the base name of the path, here that of /dev/stdin.
	EXPECT_EQ(fdtget(fit, "/images/kernel-1", "description"), "stdin");
	tool_result r = run_tool({"fit", "extract", "--image", "kernel-1", "-o", out, fit});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(read_file(out) == read_file(in.kernel));
	// true writes nothing and ends at once, so the pipe is empty. The refusal must come from the
	// name being given twice and not from the data. grep decides the status, as the tool itself
	// fails here.
	cmd = "true | " BW_TOOL_PATH " fit create -o " + in.dir.file("twice.itb") +
	      " --kernel /dev/stdin --ramdisk /dev/stdin 2>&1 | grep -q 'read only once'";
	EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
	EXPECT_NE(access(in.dir.file("twice.itb").c_str(), F_OK), 0);
}

// Data beyond what the FIT can hold is refused before it is read when its
// size is known (sparse files cost nothing here), and as soon as it is
// over when it comes through a pipe.
TEST(fit_create_command, data_beyond_the_limits_is_refused_early)
{
	inputs in;
	const std::string big = in.dir.file("big"), huge = in.dir.file("huge"),
			  out = in.dir.file("out.itb");
	write_file(big, bytes{1});
	write_file(huge, bytes{1});
	// truncate extends a file without writing the new part. 257 MiB is the first whole MiB over
	// the limit of 256.
	ASSERT_EQ(truncate(big.c_str(), 257 << 20), 0);
	// 4 GiB is one byte more than a 32-bit size cell can state, so even data kept after the tree
	// cannot be this large. The ll suffix is needed because the shift would overflow an int.
	ASSERT_EQ(truncate(huge.c_str(), 4ll << 30), 0);
	struct refusal {
		std::vector<std::string> args;
		const char *says;
	};
	const refusal cases[] = {
		{{"--kernel", big}, "more than the 256 MiB that verification accepts"},
		{{"--kernel", in.kernel, "--ramdisk", huge, "--external"}, "image 'ramdisk-1'"},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.says);
		const tool_result r =
			run_tool(std::vector<std::string>{"fit", "create", "-o", out} + c.args);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_NE(access(out.c_str(), F_OK), 0);
	}
	// One message, and no staged file left behind.
	const std::string said =
		output_of("head -c 270000000 /dev/zero | " BW_TOOL_PATH " fit create -o " + out +
			  " --kernel /dev/stdin 2>&1 | cat");
	EXPECT_EQ(said, "bootwright: " + out +
				": the tree would take more than the 256 MiB that verification "
				"accepts; keep the data after the tree (--external)");
	// Five files come from `inputs`, and big and huge make seven. An eighth would be the output or
	// a temporary file.
	EXPECT_EQ(files_in(in.dir.path()).size(), 7u);
}

TEST(fit_create_command, source_date_epoch_makes_runs_byte_identical)
{
	inputs in;
	// The source has to lie in the directory of the inputs, since its /incbin/ names Image without
	// a path.
	const std::string its = in.dir.file("board.its");
	{
		std::FILE *f = std::fopen(its.c_str(), "w");
		ASSERT_NE(f, nullptr);
		std::fputs("/dts-v1/;\n/ { images { k { data = /incbin/(\"Image\"); "
			   "hash-1 { algo = \"sha256\"; }; }; }; configurations { }; };\n",
			   f);
		std::fclose(f);
	}
	const std::vector<std::string> epoch = {"SOURCE_DATE_EPOCH=1700000000"};
	for (const auto &args : {in.all_files() + std::vector<std::string>{"--compress", "gzip"},
				 std::vector<std::string>{"--its", its, "--external"}}) {
		SCOPED_TRACE(args[1]);
		const std::string a = in.dir.file("a.itb"), b = in.dir.file("b.itb");
		tool_result r =
			run_tool(std::vector<std::string>{"fit", "create", "-o", a} + args, epoch);
		ASSERT_EQ(r.status, 0) << r.err;
		// The second run writes to another name, so the output path must not find its way into the
		// FIT either.
		r = run_tool(std::vector<std::string>{"fit", "create", "-o", b} + args, epoch);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(read_file(a) == read_file(b));
		// -t u prints the cell as an unsigned decimal, in the same form as the variable was given.
		EXPECT_EQ(output_of(std::string(BW_FDTGET) + " -t u " + a + " / timestamp"),
			  "1700000000");
	}
	const tool_result r =
		run_tool({"fit", "create", "-o", in.dir.file("c.itb"), "--kernel", in.kernel},
			 {"SOURCE_DATE_EPOCH=yesterday"});
	// A value that is not a number is refused as a bad request; falling back to the clock would
	// silently lose reproducible output.
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << r.err;
}

TEST(fit_create_command, an_image_tree_source_is_compiled_and_its_hashes_filled)
{
	inputs in;
	// /incbin/ names the data beside the source, whatever directory the
	// command runs in.
	const std::string its = in.dir.file("board.its"), fit = in.dir.file("out.itb");
	// The source is built in a lambda that is called at once, since write_file wants bytes and the
	// conversion needs a named string for both of its iterators.
	write_file(its, [] {
		const std::string s =
			"/dts-v1/;\n"
			"/ {\n"
			"\tdescription = \"from source\";\n"
			"\timages {\n"
			"\t\tkernel {\n"
			"\t\t\tdata = /incbin/(\"Image\");\n"
			"\t\t\ttype = \"kernel\";\n"
			"\t\t\thash-1 { algo = \"sha512\"; };\n"
			"\t\t\thash-2 { algo = \"md5\"; };\n"
			"\t\t};\n"
			"\t\tfdt { data = /incbin/(\"board-a.dtb\"); type = \"flat_dt\";\n"
			"\t\t\thash-1 { algo = \"sha384\"; }; };\n"
			"\t};\n"
			"\tconfigurations { default = \"c\"; c { kernel = \"kernel\"; "
			"fdt = \"fdt\"; }; };\n"
			"};\n";
		return bytes(s.begin(), s.end());
	}());
	const tool_result r =
		run_tool({"fit", "create", "--its", its, "-o", fit, "--external", "--align", "16"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(fdtget(fit, "/", "description"), "from source");
	const bytes file = read_file(fit);
	uint64_t start = 0;
	EXPECT_TRUE(image_data(file, "kernel", &start) == read_file(in.kernel));
	EXPECT_EQ(start % 16, 0u);
	EXPECT_TRUE(image_data(file, "fdt", &start) == read_file(in.fdt1));
	EXPECT_EQ(start % 16, 0u);
	// The source names the algorithms and gives no values, so each value read here was filled in
	// by create.
	const struct {
		const char *node, *algo;
		std::string file;
	} hashes[] = {{"/images/kernel/hash-1", "sha512", in.kernel},
		      {"/images/kernel/hash-2", "md5", in.kernel},
		      {"/images/fdt/hash-1", "sha384", in.fdt1}};
	for (const auto &h : hashes) {
		int len = 0;
		const void *v = fdt_getprop(file.data(), fdt_path_offset(file.data(), h.node),
					    "value", &len);
		ASSERT_NE(v, nullptr) << h.node;
		EXPECT_EQ(hex(v, len), openssl_digest(h.algo, h.file)) << h.node;
	}
	EXPECT_EQ(run_tool({"fit", "check", fit}).status, 0);
}

TEST(fit_sign_command, large_images_are_signed_inline_and_after_the_tree)
{
	// Images of megabytes are hashed from the file ahead of signing; the
	// kernel's signature, written first, moves the ramdisk's inline data.
	for (const bool external : {false, true}) {
		SCOPED_TRACE(external ? "after the tree" : "inline");
		scratch_dir dir;
		const std::string kernel = dir.file("kernel.bin"),
				  ramdisk = dir.file("ramdisk.bin"), its = dir.file("big.its"),
				  made = dir.file("made.itb"), fit = dir.file("signed.itb"),
				  ctl = dir.file("ctl.dtb");
		// Neither size is a multiple of 4, so the inline ramdisk cannot simply follow the kernel's
		// data without padding.
		write_file(kernel, random_bytes(3 * 1024 * 1024 + 5, 7));
		write_file(ramdisk, random_bytes(2 * 1024 * 1024 + 3, 8));
		std::FILE *f = std::fopen(its.c_str(), "w");
		ASSERT_NE(f, nullptr);
		std::fputs("/dts-v1/;\n/ {\n images {\n", f);
		// The name is used twice, for the node and for the file it includes, so these names must
		// agree with the .bin files written above and with the configuration below.
		for (const char *image : {"kernel", "ramdisk"})
			std::fprintf(f,
				     "  %s { data = /incbin/(\"%s.bin\");\n"
				     "   hash-1 { algo = \"sha256\"; };\n"
				     "   hash-2 { algo = \"sha1\"; };\n"
				     "   signature-1 { algo = \"sha512,rsa4096\"; "
				     "key-name-hint = \"rsa4096\"; };\n  };\n",
				     image, image);
		std::fputs(" };\n configurations { default = \"conf-1\";\n"
			   "  conf-1 { kernel = \"kernel\"; ramdisk = \"ramdisk\";\n"
			   "   signature-1 { algo = \"sha256,rsa4096\"; "
			   "key-name-hint = \"rsa4096\"; };\n  };\n };\n};\n",
			   f);
		std::fclose(f);
		std::vector<std::string> create = {"fit", "create", "--its", its, "-o", made};
		if (external)
			create.push_back("--external");
		tool_result r = run_tool(create);
		ASSERT_EQ(r.status, 0) << r.err;
		// "--require image" makes the keys in the control tree required for images, so the verify
		// step below has to check the signature of each image.
		r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
			      "--require", "image", "-o", fit, made});
		ASSERT_EQ(r.status, 0) << r.err;

		bytes file = read_file(fit);
		// The digests are checked after signing, against the input files. A hash taken from the
		// wrong place once the ramdisk had moved would show up here.
		for (const auto &[node, algo, path] :
		     {std::tuple{"/images/kernel/hash-1", "sha256", kernel},
		      std::tuple{"/images/kernel/hash-2", "sha1", kernel},
		      std::tuple{"/images/ramdisk/hash-1", "sha256", ramdisk},
		      std::tuple{"/images/ramdisk/hash-2", "sha1", ramdisk}}) {
			int len = 0;
			const void *v = fdt_getprop(file.data(), fdt_path_offset(file.data(), node),
						    "value", &len);
			ASSERT_NE(v, nullptr) << node;
			EXPECT_EQ(hex(v, len), openssl_digest(algo, path)) << node;
		}
		r = run_tool({"fit", "verify", "--keys", ctl, fit});
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(count_of(r.out, "': signature verified"), 2u) << r.out;

		uint64_t start = 0;
		image_data(file, "ramdisk", &start);
		// One bit is flipped 1 MiB into the ramdisk, which is a little over 2 MiB long. The change
		// is thus well inside the data, and only reading all of it can reveal it.
		file[start + 1024 * 1024] ^= 1;
		write_file(fit, file);
		// The control tree is the one used before, so the changed bit is the only reason left for
		// verification to fail.
		r = run_tool({"fit", "verify", "--keys", ctl, fit});
		EXPECT_EQ(r.status, 1) << r.out;
		EXPECT_NE(r.out.find("image 'ramdisk': FAILED"), std::string::npos) << r.out;
	}
}

TEST(fit_create_command, a_source_that_dtc_rejects_is_shown_with_file_and_line)
{
	scratch_dir dir;
	const std::string its = dir.file("broken.its"), fit = dir.file("out.itb");
	// The cell list lacks its closing ">". It stands on the fourth line of the text, which is the
	// number looked for in the message.
	const std::string text = "/dts-v1/;\n/ {\n\timages {\n\t\tk { data = <1 };\n\t};\n};\n";
	write_file(its, bytes(text.begin(), text.end()));
	const tool_result r = run_tool({"fit", "create", "--its", its, "-o", fit});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("broken.its:4"), std::string::npos) << r.err;
	// The source must be the only file left, so neither an output nor an intermediate tree may
	// remain.
	EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"broken.its"});
}

TEST(fit_create_command, bad_requests_are_refused_before_anything_is_written)
{
	inputs in;
	const std::string out = in.dir.file("out.itb");
	// Each list has its own reason to be refused, for instance --align without --external, an
	// alignment of 24 that is not a power of two, a --sign without a key name, a key name that
	// leaves the key directory, or a number followed by letters. All of them must give status 2,
	// the one for bad requests.
	const std::vector<std::vector<std::string>> cases = {
		{"--kernel", in.kernel, "--align", "16"},
		{"--kernel", in.kernel, "--external", "--align", "24"},
		{"--kernel", in.kernel, "--hash", "md4"},
		{"--kernel", in.kernel, "--sign", "sha256,rsa2048"},
		{"--kernel", in.kernel, "--sign", "sha256,dsa1024:dev"},
		{"--kernel", in.kernel, "--sign", "sha256,rsa2048:../dev"},
		{"--kernel", in.kernel, "--compress", "xz"},
		{"--kernel", in.kernel, "--compress", "gzip", "--compression", "gzip"},
		{"--kernel", in.kernel, "--load", "0x1zz"},
		{"--kernel", in.kernel, "--kernel", in.kernel},
		{"--fdt", in.fdt1},
		{"--kernel", in.dir.file("missing")},
		{"--its", in.dir.file("board.its"), "--kernel", in.kernel},
	};
	for (const auto &args : cases) {
		SCOPED_TRACE(args[args.size() - 1]);
		const tool_result r =
			run_tool(std::vector<std::string>{"fit", "create", "-o", out} + args);
		EXPECT_EQ(r.status, 2) << r.err;
		EXPECT_FALSE(r.err.empty());
		EXPECT_NE(access(out.c_str(), F_OK), 0);
	}
	// The output must not be an input.
	const tool_result r = run_tool({"fit", "create", "-o", in.kernel, "--kernel", in.kernel});
	EXPECT_EQ(r.status, 2);
	// The same size and seed rebuild what `inputs` wrote, which shows that the kernel was not
	// overwritten by the refused run.
	EXPECT_TRUE(read_file(in.kernel) == random_bytes(5001, 1));
}

TEST(fit_extract_command, damaged_or_unreadable_data_is_refused_and_nothing_written)
{
	inputs in;
	// 4 MiB of zeros replace the small loadable. They compress to very little, so a small FIT
	// expands past the 1 MiB limit of the "bomb" case.
	std::string zeros(4 << 20, '\0');
	write_file(in.loadable, bytes(zeros.begin(), zeros.end()));
	const std::string fit = in.dir.file("fit.itb"), raw = in.dir.file("raw.itb");
	// No --hash is given here or for the raw FIT. The tampered cases rely on create adding a hash
	// node by itself.
	tool_result r = run_tool({"fit", "create", "-o", fit, "--kernel", in.loadable, "--compress",
				  "zstd", "--external"});
	ASSERT_EQ(r.status, 0) << r.err;
	// A kernel said to be gzip that is not, and one compressed in a way
	// this tool cannot undo.
	r = run_tool({"fit", "create", "-o", raw, "--kernel", in.kernel, "--fdt", in.fdt1,
		      "--compression", "gzip"});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string its = in.dir.file("lzo.its"), lzo = in.dir.file("lzo.itb");
	const std::string source = "/dts-v1/;\n/ { images { kernel-1 { data = /incbin/(\"Image\"); "
				   "compression = \"lzo\"; hash-1 { algo = \"sha256\"; }; }; }; "
				   "configurations { }; };\n";
	write_file(its, bytes(source.begin(), source.end()));
	r = run_tool({"fit", "create", "-o", lzo, "--its", its});
	ASSERT_EQ(r.status, 0) << r.err;

	// One byte of the fdt's data changed, inline and after the tree.
	bytes tampered = read_file(raw);
	uint64_t at = 0;
	image_data(tampered, "fdt-1", &at);
	// board-a.dtb has 777 bytes, so offset 100 lies inside its data. The hash node is untouched
	// and no longer matches.
	tampered[at + 100] ^= 1;
	const std::string bad = in.dir.file("bad.itb");
	write_file(bad, tampered);
	bytes tampered_ext = read_file(fit);
	image_data(tampered_ext, "kernel-1", &at);
	// This changes the compressed bytes, and the message expected below is still the one about the
	// hash. The stored data is therefore checked before the decompressor sees it.
	tampered_ext[at + 10] ^= 0x80;
	const std::string bad_ext = in.dir.file("bad-ext.itb");
	write_file(bad_ext, tampered_ext);

	struct refusal {
		const char *what;
		std::vector<std::string> args;
		int status;
		const char *says;
	};
	// Status 1 stands for an image whose data fails a check, and 2 for a request that cannot be
	// met at all, such as an unknown image, a compression that cannot be undone or a file that is
	// no device tree.
	const refusal cases[] = {
		{"tampered inline", {"--image", "fdt-1", bad}, 1, "does not match"},
		{"tampered external",
		 {"--image", "kernel-1", "--decompress", bad_ext},
		 1,
		 "does not match"},
		{"bomb",
		 {"--image", "kernel-1", "--decompress", "--max-size", "1M", fit},
		 1,
		 "larger than"},
		{"not gzip", {"--image", "kernel-1", "--decompress", raw}, 1, "not valid gzip"},
		{"lzo", {"--image", "kernel-1", "--decompress", lzo}, 2, "cannot decompress"},
		{"no such image", {"--image", "kernel-2", fit}, 2, "no image"},
		{"not a FIT", {"--image", "kernel-1", in.kernel}, 2, "not a device tree"},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string out = in.dir.file("out");
		const tool_result r =
			run_tool(std::vector<std::string>{"fit", "extract", "-o", out} + c.args);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_NE(access(out.c_str(), F_OK), 0);
	}
	// Within the bound the same image comes back whole.
	const std::string out = in.dir.file("out");
	// The "bomb" FIT again, without --max-size: the earlier refusal was due to the limit and not
	// to the data.
	r = run_tool({"fit", "extract", "-o", out, "--image", "kernel-1", "--decompress", fit});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(read_file(out) == read_file(in.loadable));
}

// What the command-line tools write comes back whole, several members,
// frames or streams in a row where the tool itself reads them so; cut
// short, followed by anything, or larger than --max-size, it is refused and
// nothing is written.
TEST(fit_extract_command, what_the_command_line_compressors_write_decompresses_whole_or_not_at_all)
{
	scratch_dir dir;
	const std::string zeros = dir.file("zeros"), text = dir.file("text"),
			  plain = dir.file("plain"), packed = dir.file("packed");
	std::string lines;
	// Both factors are prime, so the numbers jump about and repeat only after 10007 lines. About
	// ten thousand lines are needed, so the product stays well within an int.
	for (int i = 0; lines.size() < 100000; i++)
		lines += "line " + std::to_string(i * 7919 % 10007) + "\n";
	write_file(zeros, bytes(3 << 20, 0));
	write_file(text, bytes(lines.begin(), lines.end()));
	// Zeros first and then the text, the same order in which in_a_row packs them.
	bytes whole = read_file(zeros);
	whole.insert(whole.end(), lines.begin(), lines.end());
	write_file(plain, whole);

	// Runs the tool twice and appends the second result, which gives two complete members or
	// frames in one file. A decompressor that stopped after the first would return only the zeros.
	const auto in_a_row = [&](const char *tool) {
		return std::string(tool) + " -c < " + zeros + " > " + packed + " && " + tool +
		       " -c < " + text + " >> " + packed;
	};
	const struct {
		const char *algo;
		std::string make;
	} formats[] = {
		{"gzip", in_a_row(BW_GZIP)},
		{"lz4", in_a_row(BW_LZ4)},
		{"zstd", in_a_row(BW_ZSTD)},
		{"bzip2", in_a_row(BW_BZIP2)},
		// .lzma holds one stream: `lzma -d` refuses a second.
		{"lzma", std::string(BW_LZMA) + " -c < " + plain + " > " + packed},
	};
	for (const auto &f : formats) {
		SCOPED_TRACE(f.algo);
		ASSERT_EQ(std::system(f.make.c_str()), 0) << f.make;
		const bytes made = read_file(packed);
		// Dropping a single byte is the hardest case to notice, since nearly all of the output may
		// already have been produced.
		bytes cut(made.begin(), made.end() - 1), followed = made;
		for (const char c : std::string("garbage"))
			followed.push_back(uint8_t(c));
		// `data` is a reference to avoid copies, so made, cut and followed have to outlive this
		// table.
		const struct {
			const char *what;
			const bytes &data;
			const char *max_size, *says; // says: nullptr when it extracts
		} cases[] = {
			{"whole", made, "1G", nullptr},
			{"cut short", cut, "1G", "cut short"},
			{"followed by garbage", followed, "1G", "not valid"},
			{"over --max-size", made, "1M", "larger than 1048576 bytes"},
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(c.what);
			const std::string kernel = dir.file("kernel"), fit = dir.file("fit.itb"),
					  out = dir.file("out");
			write_file(kernel, c.data);
			// --compression stores the bytes unchanged, and any hash is made over them in their
			// damaged form. The hash check thus passes and the refusal has to come from the
			// decompressor.
			tool_result r = run_tool({"fit", "create", "-o", fit, "--kernel", kernel,
						  "--compression", f.algo});
			ASSERT_EQ(r.status, 0) << r.err;
			r = run_tool({"fit", "extract", "--image", "kernel-1", "--decompress",
				      "--max-size", c.max_size, "-o", out, fit});
			if (!c.says) {
				ASSERT_EQ(r.status, 0) << r.err;
				EXPECT_TRUE(read_file(out) == whole);
				// The output is removed so that the later cases, which require that no such file
				// exists, do not find this one.
				std::remove(out.c_str());
				continue;
			}
			EXPECT_EQ(r.status, 1) << r.err;
			EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
			EXPECT_NE(access(out.c_str(), F_OK), 0);
		}
	}
}

// A .lzma header names the dictionary the stream was made with, up to
// 4 GiB, however small the stream. The data is decoded with no more
// dictionary than --max-size allows it to fill, so it still decodes where
// the address space is far smaller.
TEST(fit_extract_command, an_lzma_header_cannot_ask_for_more_memory_than_the_output_may_take)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
	scratch_dir dir;
	const std::string plain = dir.file("plain"), packed = dir.file("packed"),
			  fit = dir.file("fit.itb"), out = dir.file("out");
	const std::string text(200000, 'x');
	write_file(plain, bytes(text.begin(), text.end()));
	const std::string make = std::string(BW_LZMA) + " -c < " + plain + " > " + packed;
	ASSERT_EQ(std::system(make.c_str()), 0) << make;
	bytes header = read_file(packed);
	// A .lzma header has 13 bytes: one of properties, four of dictionary size and eight of
	// uncompressed size. The file must be longer than that before its header is changed.
	ASSERT_GT(header.size(), 13u);
	// Bytes 1 to 4 hold the dictionary size. Setting them all to 0xff asks for one byte less than
	// 4 GiB, while the stream itself stays as it was and needs no more than 200000 bytes.
	std::fill(header.begin() + 1, header.begin() + 5, 0xff);
	write_file(packed, header);
	tool_result r =
		run_tool({"fit", "create", "-o", fit, "--kernel", packed, "--compression", "lzma"});
	ASSERT_EQ(r.status, 0) << r.err;
	// ulimit -v counts in KiB, so 524288 is 512 MiB, far below the dictionary asked for and far
	// above the 16 MiB of output allowed. The limit applies to the shell that popen starts and to
	// the tool in it, not to this test.
	const std::string cmd = "ulimit -v 524288 && " BW_TOOL_PATH
				" fit extract --image kernel-1 --decompress --max-size 16M -o " +
				out + " " + fit + " 2>&1";
	// Standard error is merged in and the whole text compared, so a warning about memory or the
	// dictionary would fail the test too.
	EXPECT_EQ(output_of(cmd), "image 'kernel-1': 200000 bytes written to '" + out + "'");
	EXPECT_TRUE(read_file(out) == read_file(plain));
}

} // namespace
