// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit create: makes a FIT from a kernel, device trees, a ramdisk
// and loadables, or from an image-tree source compiled by dtc.
//
// Either way the tree is built with libfdt with every image's data inline,
// every hash node gets its value, and then the data stays in the tree or
// moves after it. The output appears only when all of that succeeded.
#include "args.h"
#include "commands.h"
#include "compress.h"
#include "fast_io.h"
#include "file_io.h"
#include "fit_layout.h"
#include "staged_file.h"

#include "imagelib.h"

#include <libfdt.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace bw::tool {
namespace {

struct create_args {
	std::optional<std::string> output, its, kernel, ramdisk, arch, os, compression, compress,
		description, align;
	std::vector<std::string> fdt, loadable, hash, sign;
	std::optional<uint64_t> load, entry, level;
	bool external = false;
};

// The forms of the command: from files, or from an image-tree source.
constexpr unsigned from_files = 1, from_source = 2;

constexpr option create_table[] = {
	opt<&create_args::its>("its", "SOURCE")
		.file()
		.required()
		.form(from_source)
		.help("the image-tree source to make the FIT from, with dtc"),
	opt<&create_args::output>("output", "OUT").file().required().help("the FIT to write"),
	opt<&create_args::kernel>("kernel", "FILE")
		.file()
		.required()
		.once()
		.form(from_files)
		.help("the kernel (image kernel-1)"),
	opt<&create_args::fdt>("fdt", "FILE")
		.file()
		.form(from_files)
		.help("a device tree (fdt-N), each with a configuration"),
	opt<&create_args::ramdisk>("ramdisk", "FILE")
		.file()
		.once()
		.form(from_files)
		.help("the RAM disk (image ramdisk-1)"),
	opt<&create_args::loadable>("loadable", "FILE")
		.file()
		.form(from_files)
		.help("a further image, of type firmware (loadable-N)"),
	opt<&create_args::arch>("arch", "ARCH")
		.form(from_files)
		.help("the arch of every image (default arm64)"),
	opt<&create_args::os>("os", "OS")
		.form(from_files)
		.help("the os of all but device trees (default linux)"),
	opt<&create_args::load>("load", "ADDR")
		.rule("an address")
		.form(from_files)
		.help("the kernel's load address"),
	opt<&create_args::entry>("entry", "ADDR")
		.rule("an address")
		.needs("load")
		.form(from_files)
		.help("the kernel's entry point (default: its load address)"),
	opt<&create_args::compression>("compression")
		.choices("none|gzip|lz4|zstd|lzma|bzip2")
		.form(from_files)
		.help("how the kernel file is compressed (default none)"),
	opt<&create_args::compress>("compress")
		.choices("gzip|lz4|zstd|lzma|bzip2")
		.form(from_files)
		.help("compress the kernel, recording its compression"),
	opt<&create_args::level>("level", "N")
		.rule("a compression level")
		.inside("compress")
		.form(from_files)
		.help("the compression level (default as in gzip, zstd, ...)"),
	opt<&create_args::hash>("hash", "ALGO")
		.choices("sha1|sha256|sha384|sha512|md5|crc32")
		.form(from_files)
		.help("a hash node of ALGO in every image (default sha256)"),
	opt<&create_args::sign>("sign", "ALGO:KEYNAME")
		.form(from_files)
		.help("a signature node in every configuration"),
	opt<&create_args::description>("description", "TEXT")
		.form(from_files)
		.help("the FIT's description"),
	opt<&create_args::external>("external")
		.help("put each image's data after the tree (data-offset)"),
	opt<&create_args::align>("align", "N")
		.inside("external")
		.help("align each image's data to N bytes (default 4)"),
};

constexpr uint64_t max_align = 1u << 24;

const char *const hash_algos[] = {"sha1", "sha256", "sha384", "sha512", "md5", "crc32"};

// An input file, read once from start to end: a regular file, a pipe or
// /dev/stdin alike. What it holds goes straight into the output.
struct input_image {
	std::string name, type, path;
	bool kernel = false;
	int fd = -1;
	bool regular = false;
	uint64_t size = 0; // a regular file's, before anything is read
	// What streaming it into the output found: the bytes the FIT holds
	// (compressed, under --compress) and the value of each hash node.
	uint64_t stored = 0;
	std::vector<std::vector<uint8_t>> digests;
};

struct signature_spec {
	std::string algo, key_name;
};

struct create_options {
	std::string arch = "arm64", os = "linux", compression = "none", description;
	std::optional<uint64_t> load, entry;
	std::vector<std::string> hashes;
	std::vector<signature_spec> signatures;
	bool compress = false; // the kernel's data is compressed here, at `level`
	int level = 0;
	uint32_t timestamp = 0;
	int address_cells = 1; // 2 when an address needs more than 32 bits
};

bool parse_number(const std::string &text, uint64_t &value)
{
	if (text.empty() || text[0] == '-' || text[0] == '+')
		return false;
	errno = 0;
	char *end = nullptr;
	value = std::strtoull(text.c_str(), &end, 0);
	return errno == 0 && end && *end == '\0';
}

// The time the FIT says it was made: SOURCE_DATE_EPOCH, so that builds can
// be reproduced, or now.
bool creation_time(uint32_t &timestamp)
{
	const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
	uint64_t value = 0;
	if (!epoch) {
		value = uint64_t(std::time(nullptr));
	} else if (!parse_number(epoch, value) || !std::isdigit((unsigned char)epoch[0])) {
		complain("SOURCE_DATE_EPOCH='%s' is not a number of seconds\n", epoch);
		return false;
	}
	if (value > UINT32_MAX) {
		complain("the time %llu does not fit a FIT's 32-bit timestamp\n",
			 (unsigned long long)value);
		return false;
	}
	timestamp = uint32_t(value);
	return true;
}

bool known_hash(const std::string &algo)
{
	for (const char *h : hash_algos)
		if (algo == h)
			return true;
	return false;
}

// libfdt's sequential writes, stopping at the first error, which `err` keeps.
struct tree_writer {
	void *fit;
	int err = 0;

	void begin(const std::string &name)
	{
		if (!err)
			err = fdt_begin_node(fit, name.c_str());
	}
	void end()
	{
		if (!err)
			err = fdt_end_node(fit);
	}
	void bytes(const char *name, const void *data, size_t size)
	{
		if (!err)
			err = fdt_property(fit, name, data, int(size));
	}
	void string(const char *name, const std::string &value)
	{
		bytes(name, value.c_str(), value.size() + 1);
	}
	// A string list: each string with its NUL.
	void strings(const char *name, const std::vector<std::string> &values)
	{
		std::string list;
		for (const std::string &v : values)
			list += v + '\0';
		bytes(name, list.data(), list.size());
	}
	void u32(const char *name, uint32_t value)
	{
		if (!err)
			err = fdt_property_u32(fit, name, value);
	}
	// One cell, or two when an address needs more than 32 bits.
	void address(const char *name, uint64_t value, int cells)
	{
		if (!err)
			err = cells == 2 ? fdt_property_u64(fit, name, value)
					 : fdt_property_u32(fit, name, uint32_t(value));
	}
};

// What an image is called after its input: "-" says what /dev/stdin does.
std::string file_name(const std::string &path)
{
	return std::filesystem::path(path == "-" ? "stdin" : path).filename().string();
}

// One image node and its hash nodes, their values still to come.
void write_image(tree_writer &w, const input_image &image, const create_options &opt)
{
	w.begin(image.name);
	w.string("description", file_name(image.path));
	// The data streams into the output later: the tree holds none yet.
	static const uint8_t none = 0;
	w.bytes("data", &none, 0);
	w.string("type", image.type);
	w.string("arch", opt.arch);
	if (image.type != "flat_dt")
		w.string("os", opt.os);
	w.string("compression", image.kernel ? opt.compression : "none");
	if (image.kernel && opt.load) {
		w.address("load", *opt.load, opt.address_cells);
		w.address("entry", opt.entry.value_or(*opt.load), opt.address_cells);
	}
	for (size_t i = 0; i < opt.hashes.size(); i++) {
		w.begin("hash-" + std::to_string(i + 1));
		w.string("algo", opt.hashes[i]);
		w.end();
	}
	w.end();
}

void write_configuration(tree_writer &w, int index, const std::vector<input_image> &images,
			 const input_image *fdt, const create_options &opt)
{
	w.begin("conf-" + std::to_string(index));
	w.string("description", fdt ? file_name(fdt->path) : "kernel");
	std::vector<std::string> loadables;
	for (const input_image &image : images) {
		if (image.kernel)
			w.string("kernel", image.name);
		else if (image.type == "ramdisk")
			w.string("ramdisk", image.name);
		else if (image.type == "firmware")
			loadables.push_back(image.name);
	}
	if (fdt)
		w.string("fdt", fdt->name);
	if (!loadables.empty())
		w.strings("loadables", loadables);
	for (size_t i = 0; i < opt.signatures.size(); i++) {
		w.begin("signature-" + std::to_string(i + 1));
		w.string("algo", opt.signatures[i].algo);
		w.string("key-name-hint", opt.signatures[i].key_name);
		w.end();
	}
	w.end();
}

// The whole tree through libfdt's sequential-write interface into the
// bytes of `tree`.
int write_tree(std::vector<uint8_t> &tree, const std::vector<input_image> &images,
	       const create_options &opt)
{
	tree_writer w{tree.data()};
	w.err = fdt_create(w.fit, int(tree.size()));
	if (!w.err)
		w.err = fdt_finish_reservemap(w.fit);
	w.begin("");
	w.string("description", opt.description);
	w.u32("timestamp", opt.timestamp);
	w.u32("#address-cells", uint32_t(opt.address_cells));
	w.begin("images");
	for (const input_image &image : images)
		write_image(w, image, opt);
	w.end();
	w.begin("configurations");
	w.string("default", "conf-1");
	int index = 0;
	for (const input_image &image : images)
		if (image.type == "flat_dt")
			write_configuration(w, ++index, images, &image, opt);
	if (index == 0)
		write_configuration(w, 1, images, nullptr, opt);
	w.end();
	w.end();
	return w.err ? w.err : fdt_finish(w.fit);
}

// The value of a hash node of `algo` for the image at `node`, written into
// `digest` (room for 64 bytes): its length, or a negative errno.
using hash_value_fn =
	std::function<int(const void *fit, int node, const char *algo, uint8_t *digest)>;

// Fills the "value" of every hash node of every image with what `value`
// gives. False after a message.
bool fill_hashes(std::vector<uint8_t> &tree, const std::string &what, const hash_value_fn &value)
{
	// Values are small: the room for the largest of each is enough.
	uint64_t room = 4096;
	const int images = fdt_path_offset(tree.data(), "/images");
	int image;
	fdt_for_each_subnode (image, tree.data(), images) {
		int sub;
		fdt_for_each_subnode (sub, tree.data(), image)
			room += 64 + 16;
	}
	std::vector<uint8_t> copy;
	if (!open_tree_copy(tree.data(), room, copy)) {
		complain("%s: the tree is too large\n", what.c_str());
		return false;
	}
	void *fit = copy.data();
	fdt_for_each_subnode (image, fit, fdt_path_offset(fit, "/images")) {
		const char *name = fdt_get_name(fit, image, nullptr);
		int sub;
		fdt_for_each_subnode (sub, fit, image) {
			const char *sub_name = fdt_get_name(fit, sub, nullptr);
			if (std::strncmp(sub_name, "hash", 4) != 0)
				continue;
			int algo_len = 0;
			const char *algo =
				static_cast<const char *>(fdt_getprop(fit, sub, "algo", &algo_len));
			if (!algo || algo_len <= 0 || algo[algo_len - 1] != '\0') {
				complain("%s: image '%s': hash node '%s' has no algo\n",
					 what.c_str(), name, sub_name);
				return false;
			}
			uint8_t digest[64];
			const int len = value(fit, image, algo, digest);
			if (len == -ENODATA) {
				complain("%s: image '%s' has no data to hash\n", what.c_str(),
					 name);
				return false;
			}
			if (len < 0) {
				complain("%s: image '%s': hash node '%s': %s '%s'\n", what.c_str(),
					 name, sub_name,
					 len == -ENOENT ? "unknown algo" : "cannot compute", algo);
				return false;
			}
			// The data does not move: only properties after it grow.
			if (const int err = fdt_setprop(fit, sub, "value", digest, len)) {
				complain("%s: cannot write a hash value (%s)\n", what.c_str(),
					 fdt_strerror(err));
				return false;
			}
		}
	}
	if (fdt_pack(fit)) {
		complain("%s: cannot pack the tree\n", what.c_str());
		return false;
	}
	copy.resize(fdt_totalsize(fit));
	tree.swap(copy);
	return true;
}

struct external_data {
	std::vector<uint8_t> bytes;
	uint64_t offset; // after the tree
};

uint64_t align_up(uint64_t n, uint64_t align)
{
	return (n + align - 1) & ~(align - 1);
}

// Moves every image's inline data after the tree: "data" gives way to
// "data-size" and "data-offset", each offset a multiple of `align`, and
// the tree is padded so that the data it is relative to starts on such a
// multiple too.
bool move_data_out(std::vector<uint8_t> &tree, uint64_t align, std::vector<external_data> &moved,
		   const std::string &what)
{
	std::vector<uint8_t> copy;
	if (!open_tree_copy(tree.data(), 64 * 1024, copy)) {
		complain("%s: the tree is too large\n", what.c_str());
		return false;
	}
	void *fit = copy.data();
	const int images = fdt_path_offset(fit, "/images");
	std::vector<std::string> names;
	int image;
	fdt_for_each_subnode (image, fit, images)
		names.push_back(fdt_get_name(fit, image, nullptr));
	// The data starts after room for what signing adds to the tree, so
	// that signing leaves it where it is.
	uint64_t at = room_to_sign(fit).fit;
	for (const std::string &name : names) {
		const int node =
			fdt_subnode_offset(fit, fdt_path_offset(fit, "/images"), name.c_str());
		int size = 0;
		const auto *data =
			static_cast<const uint8_t *>(fdt_getprop(fit, node, "data", &size));
		if (!data)
			continue;
		at = align_up(at, align);
		if (at > UINT32_MAX || uint64_t(size) > UINT32_MAX - at) {
			complain("%s: the image data goes beyond 4 GiB after the tree\n",
				 what.c_str());
			return false;
		}
		moved.push_back({std::vector<uint8_t>(data, data + size), at});
		int err = fdt_delprop(fit, node, "data");
		if (!err)
			err = fdt_setprop_u32(fit, node, "data-size", uint32_t(size));
		if (!err)
			err = fdt_setprop_u32(fit, node, "data-offset", uint32_t(at));
		if (err) {
			complain("%s: image '%s': cannot move its data (%s)\n", what.c_str(),
				 name.c_str(), fdt_strerror(err));
			return false;
		}
		at += uint64_t(size);
	}
	if (fdt_pack(fit)) {
		complain("%s: cannot pack the tree\n", what.c_str());
		return false;
	}
	const uint64_t total = align_up(fdt_totalsize(fit), std::max<uint64_t>(align, 4));
	copy.resize(size_t(total), 0);
	fdt_set_totalsize(fit, uint32_t(total));
	tree.swap(copy);
	return true;
}

// Writes the FIT: the tree, then the data moved after it, with zeros
// before each start.
bool write_fit(const std::string &out_path, const std::vector<uint8_t> &tree,
	       const std::vector<external_data> &moved)
{
	if (moved.empty() && tree.size() > uint64_t(FIT_MAX_VERIFIED_TREE)) {
		complain("%s: the tree would take %zu bytes, more than the 256 MiB that "
			 "verification accepts; keep the data after the tree (--external)\n",
			 out_path.c_str(), tree.size());
		return false;
	}
	staged_file out(out_path);
	return out.stage_with([&](int fd, std::string &error) {
		static const uint8_t zeros[4096] = {};
		uint64_t written = 0;
		bool ok = write_all(fd, tree.data(), tree.size());
		for (const external_data &d : moved) {
			for (uint64_t gap = d.offset - written; ok && gap > 0;) {
				const size_t n = size_t(std::min<uint64_t>(gap, sizeof(zeros)));
				ok = write_all(fd, zeros, n);
				gap -= n;
			}
			ok = ok && write_all(fd, d.bytes.data(), d.bytes.size());
			written = d.offset + d.bytes.size();
		}
		if (!ok)
			error = std::string("cannot write: ") + std::strerror(errno);
		return ok;
	}) && out.commit();
}

// Lays the filled tree out as asked and writes it.
int finish_fit(std::vector<uint8_t> &tree, const std::optional<uint64_t> &external_align,
	       const std::string &out_path)
{
	std::vector<external_data> moved;
	if (external_align && !move_data_out(tree, *external_align, moved, out_path))
		return exit_failed;
	return write_fit(out_path, tree, moved) ? exit_ok : exit_failed;
}

// Reads the tree that dtc writes for `source` into `tree`. dtc runs from an
// argument vector, never a shell, so no file name is ever a command; its
// messages (file and line of each error) go straight to standard error.
bool compile_source(const std::string &source, std::vector<uint8_t> &tree)
{
	std::string dir = std::filesystem::path(source).parent_path().string();
	if (dir.empty())
		dir = ".";
	// A name that starts with '-' must not read as an option.
	const std::string file = source[0] == '-' ? "./" + source : source;
	std::vector<std::string> words = {"dtc", "-I", "dts", "-O", "dtb", "-i", dir, file};
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);

	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
		complain("cannot run dtc: %s\n", std::strerror(errno));
		return false;
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	pid_t pid = 0;
	std::fflush(nullptr);
	const int rc = posix_spawnp(&pid, "dtc", &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	close(pipe_fds[1]);
	if (rc != 0) {
		close(pipe_fds[0]);
		complain("cannot run dtc (the device tree compiler): %s\n", std::strerror(rc));
		return false;
	}
	tree.clear();
	uint8_t buf[65536];
	for (;;) {
		const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		tree.insert(tree.end(), buf, buf + n);
	}
	close(pipe_fds[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		complain("%s: dtc cannot compile it\n", source.c_str());
		return false;
	}
	if (tree.size() < sizeof(fdt_header) || fdt_check_header(tree.data()) ||
	    fdt_totalsize(tree.data()) != tree.size() ||
	    fdt_check_sound(tree.data(), tree.size())) {
		complain("%s: dtc gave no usable tree\n", source.c_str());
		return false;
	}
	return true;
}

int create_from_source(const std::string &source, const std::optional<uint64_t> &external_align,
		       const std::string &out_path)
{
	if (!distinct_files({{"source", source}, {"output", out_path}}))
		return exit_usage;
	if (access(source.c_str(), R_OK) != 0) {
		complain("%s: %s\n", source.c_str(), std::strerror(errno));
		return exit_usage;
	}
	std::vector<uint8_t> tree;
	if (!compile_source(source, tree))
		return exit_usage;
	const int images = fdt_path_offset(tree.data(), "/images");
	if (images < 0) {
		complain("%s: not an image tree (no /images node)\n", source.c_str());
		return exit_usage;
	}
	int image;
	fdt_for_each_subnode (image, tree.data(), images) {
		if (!fdt_getprop(tree.data(), image, "data", nullptr)) {
			complain("%s: image '%s' has no data\n", source.c_str(),
				 fdt_get_name(tree.data(), image, nullptr));
			return exit_usage;
		}
	}
	// A source that does not say when it was made is given the time now.
	if (!fdt_getprop(tree.data(), 0, "timestamp", nullptr)) {
		uint32_t timestamp = 0;
		std::vector<uint8_t> copy;
		if (!creation_time(timestamp))
			return exit_usage;
		if (!open_tree_copy(tree.data(), 256, copy) ||
		    fdt_setprop_u32(copy.data(), 0, "timestamp", timestamp) ||
		    fdt_pack(copy.data())) {
			complain("%s: cannot add the timestamp\n", source.c_str());
			return exit_failed;
		}
		copy.resize(fdt_totalsize(copy.data()));
		tree.swap(copy);
	}
	const auto inline_value = [](const void *fit, int node, const char *algo, uint8_t *digest) {
		int size = 0;
		const void *data = fdt_getprop(fit, node, "data", &size);
		return data ? fit_hash_digest(algo, data, uint64_t(size), digest) : -ENODATA;
	};
	if (!fill_hashes(tree, source, inline_value))
		return exit_usage;
	return finish_fit(tree, external_align, out_path);
}

bool parse_signature(const std::string &text, signature_spec &sig)
{
	const size_t colon = text.find(':');
	if (colon == std::string::npos) {
		complain("--sign '%s': expected ALGO:KEYNAME, e.g. sha256,rsa2048:dev\n",
			 text.c_str());
		return false;
	}
	sig.algo = text.substr(0, colon);
	sig.key_name = text.substr(colon + 1);
	if (!image_get_checksum_algo(sig.algo.c_str()) ||
	    !image_get_crypto_algo(sig.algo.c_str())) {
		complain("--sign '%s': unknown algorithm '%s'\n", text.c_str(), sig.algo.c_str());
		return false;
	}
	// A key name is a file name in a key directory.
	if (sig.key_name.empty() || sig.key_name.find('/') != std::string::npos) {
		complain("--sign '%s': the key name must be a plain name\n", text.c_str());
		return false;
	}
	return true;
}

// The options of a FIT made from files; false after a message.
bool read_file_options(const create_args &a, create_options &opt)
{
	opt.arch = a.arch.value_or("arm64");
	opt.os = a.os.value_or("linux");
	opt.description = a.description.value_or("FIT made by bootwright");
	if (const auto &c = a.compression) {
		static const char *const known[] = {"none", "gzip", "lz4", "zstd", "lzma", "bzip2"};
		if (std::find_if(std::begin(known), std::end(known),
				 [&](const char *k) { return *c == k; }) == std::end(known)) {
			complain("--compression '%s': one of none, gzip, lz4, zstd, lzma, bzip2\n",
				 c->c_str());
			return false;
		}
		opt.compression = *c;
	}
	if (const auto &c = a.compress) {
		const auto levels = compression_levels_of(*c);
		if (!levels) {
			complain("--compress '%s': one of gzip, lz4, zstd, lzma, bzip2\n",
				 c->c_str());
			return false;
		}
		if (a.compression) {
			complain("--compress records the compression itself: drop --compression\n");
			return false;
		}
		if (a.level &&
		    (*a.level < uint64_t(levels->min) || *a.level > uint64_t(levels->max))) {
			usage_error(
				fit_create_info, "--level %llu: %s compresses at levels %d to %d",
				(unsigned long long)*a.level, c->c_str(), levels->min, levels->max);
			return false;
		}
		opt.compression = *c;
		opt.compress = true;
		opt.level = a.level ? int(*a.level) : levels->fallback;
	}
	opt.load = a.load;
	opt.entry = a.entry;
	if (opt.load.value_or(0) > UINT32_MAX || opt.entry.value_or(0) > UINT32_MAX)
		opt.address_cells = 2;
	opt.hashes = a.hash;
	if (opt.hashes.empty())
		opt.hashes.push_back("sha256");
	for (const std::string &h : opt.hashes) {
		if (!known_hash(h)) {
			complain("--hash '%s': one of sha1, sha256, sha384, sha512, md5, crc32\n",
				 h.c_str());
			return false;
		}
	}
	for (const std::string &s : a.sign) {
		signature_spec sig;
		if (!parse_signature(s, sig))
			return false;
		opt.signatures.push_back(sig);
	}
	return creation_time(opt.timestamp);
}

// The digest of one hash node, made as the data streams past: zlib's CRC
// for crc32, OpenSSL for the others.
class stream_digest {
public:
	explicit stream_digest(const std::string &algo)
	{
		if (algo == "crc32")
			return;
		md_.reset(EVP_MD_CTX_new());
		const EVP_MD *type = EVP_get_digestbyname(algo.c_str());
		if (!md_ || !type || !EVP_DigestInit_ex(md_.get(), type, nullptr))
			failed_ = true;
	}
	void update(const uint8_t *data, size_t size)
	{
		if (!md_)
			crc_ = crc32_z(crc_, data, size);
		else if (!failed_ && !EVP_DigestUpdate(md_.get(), data, size))
			failed_ = true;
	}
	// The value; empty when it could not be made.
	std::vector<uint8_t> value()
	{
		if (!md_) {
			const fdt32_t be = cpu_to_fdt32(uint32_t(crc_));
			const auto *p = reinterpret_cast<const uint8_t *>(&be);
			return {p, p + 4};
		}
		std::vector<uint8_t> v(EVP_MAX_MD_SIZE);
		unsigned len = 0;
		if (failed_ || !EVP_DigestFinal_ex(md_.get(), v.data(), &len))
			return {};
		v.resize(len);
		return v;
	}

private:
	std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_{nullptr, EVP_MD_CTX_free};
	uLong crc_ = crc32(0, nullptr, 0);
	bool failed_ = false;
};

// The length of the value of a hash node of `algo` (a known one).
int hash_value_len(const char *algo)
{
	if (std::strcmp(algo, "crc32") == 0)
		return 4;
	const EVP_MD *md = EVP_get_digestbyname(algo);
	return md ? EVP_MD_get_size(md) : -ENOENT;
}

// Where the data of one image goes: at `at` in the output, and no further
// than `limit` bytes from there.
struct data_place {
	uint64_t at, limit;
};

// The bytes the inputs hold, as far as known: pipes count for nothing.
uint64_t input_bytes(const std::vector<input_image> &images)
{
	uint64_t total = 0;
	for (const input_image &image : images)
		total += image.regular ? image.size : 0;
	return total;
}

// Why streaming an image stopped.
enum class stream_end { done, read_failed, write_failed, too_large, not_made };

// Copies the data of `image` into `fd` at `place`, compressed when asked,
// hashing what is written with every hash node's algorithm. Memory stays
// the same whatever the size: a piece read, compressed, hashed and written
// at a time.
stream_end stream_image(input_image &image, const create_options &opt, int fd,
			const data_place &place, progress &meter, std::string &error)
{
	std::vector<stream_digest> digests;
	for (const std::string &h : opt.hashes)
		digests.emplace_back(h);
	writeback wb(fd, place.at);
	uint64_t pos = place.at;
	stream_end end = stream_end::done;
	const compressed_sink put = [&](const uint8_t *data, size_t size) {
		if (size > place.limit - (pos - place.at)) {
			end = stream_end::too_large;
			return false;
		}
		for (stream_digest &d : digests)
			d.update(data, size);
		if (!write_all_at(fd, data, size, pos)) {
			end = stream_end::write_failed;
			error = std::strerror(errno);
			return false;
		}
		pos += size;
		if (fast_io())
			wb.wrote(pos);
		return true;
	};
	std::unique_ptr<compressor> squeeze;
	if (image.kernel && opt.compress) {
		squeeze = make_compressor(opt.compression, opt.level,
					  image.regular ? image.size : UINT64_MAX, error);
		if (!squeeze)
			return stream_end::not_made;
	}
	// The compressor's reason, unless the sink stopped it.
	const auto failed = [&] { return end == stream_end::done ? stream_end::not_made : end; };
	std::vector<uint8_t> buffer(1 << 20);
	uint64_t read_total = 0;
	for (;;) {
		const ssize_t n = read(image.fd, buffer.data(), buffer.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			error = std::strerror(errno);
			return stream_end::read_failed;
		}
		if (n == 0)
			break;
		read_total += uint64_t(n);
		meter.add(uint64_t(n));
		if (squeeze ? !squeeze->update(buffer.data(), size_t(n), put, error)
			    : !put(buffer.data(), size_t(n)))
			return failed();
	}
	// A copy still in progress, or a file rewritten meanwhile: what was
	// read is not the file that was opened.
	if (image.regular && read_total < image.size) {
		error = "the file shrank while it was read";
		return stream_end::read_failed;
	}
	if (read_total == 0) {
		error = "file is empty";
		return stream_end::read_failed;
	}
	if (squeeze && !squeeze->finish(put, error))
		return failed();
	if (fast_io())
		wb.wrote(pos, true);
	image.stored = pos - place.at;
	if (squeeze)
		explain("image '%s': %llu bytes of '%s', %s level %d: %llu bytes\n",
			image.name.c_str(), (unsigned long long)read_total, image.path.c_str(),
			opt.compression.c_str(), opt.level, (unsigned long long)image.stored);
	else
		explain("image '%s': %llu bytes of '%s'\n", image.name.c_str(),
			(unsigned long long)read_total, image.path.c_str());
	for (stream_digest &d : digests) {
		image.digests.push_back(d.value());
		if (image.digests.back().empty()) {
			error = "cannot compute a digest";
			return stream_end::not_made;
		}
	}
	return stream_end::done;
}

// The tree of the FIT without its data, as sequential writes make it: each
// image's "data" empty and each hash value zeros of its length; the same
// calls in the same order as a tree holding everything, so its bytes are
// those of that tree but for the data and the values.
bool write_skeleton(std::vector<uint8_t> &tree, const std::vector<input_image> &images,
		    const create_options &opt, const std::string &out_path)
{
	uint64_t size = 64 * 1024;
	int err = -FDT_ERR_NOSPACE;
	for (; err == -FDT_ERR_NOSPACE && size <= INT32_MAX; size *= 2) {
		tree.assign(size_t(size), 0);
		err = write_tree(tree, images, opt);
	}
	if (err) {
		complain("%s: cannot build the tree (%s)\n", out_path.c_str(), fdt_strerror(err));
		return false;
	}
	tree.resize(fdt_totalsize(tree.data()));
	const auto zeros = [](const void *, int, const char *algo, uint8_t *digest) {
		const int len = hash_value_len(algo);
		if (len > 0)
			std::memset(digest, 0, size_t(len));
		return len;
	};
	return fill_hashes(tree, out_path, zeros);
}

// Sets the value of every hash node of `image` in the tree `fit` (whose
// nodes hold values of the right length already) from what streaming found.
bool set_hash_values(void *fit, const input_image &image)
{
	const int node = fdt_path_offset(fit, ("/images/" + image.name).c_str());
	if (node < 0)
		return false;
	size_t i = 0;
	int sub;
	fdt_for_each_subnode (sub, fit, node) {
		if (std::strncmp(fdt_get_name(fit, sub, nullptr), "hash", 4) != 0)
			continue;
		if (i >= image.digests.size())
			return false;
		const std::vector<uint8_t> &v = image.digests[i++];
		if (fdt_setprop_inplace(fit, sub, "value", v.data(), int(v.size())))
			return false;
	}
	return i == image.digests.size();
}

// Says why an image's data could not go into the FIT; false.
bool stream_failed(stream_end end, const input_image &image, const std::string &out_path,
		   const std::string &error, bool external)
{
	switch (end) {
	case stream_end::done:
		return true;
	case stream_end::read_failed:
	case stream_end::not_made:
		complain("%s: %s\n", image.path.c_str(), error.c_str());
		break;
	case stream_end::write_failed:
		complain("%s: cannot write: %s\n", out_path.c_str(), error.c_str());
		break;
	case stream_end::too_large:
		if (external)
			complain("%s: image '%s' (%s): the image data goes beyond 4 GiB after "
				 "the tree\n",
				 out_path.c_str(), image.name.c_str(), image.path.c_str());
		else
			complain("%s: the tree would take more than the 256 MiB that "
				 "verification accepts; keep the data after the tree "
				 "(--external)\n",
				 out_path.c_str());
		break;
	}
	return false;
}

// Stages the FIT at `out_path` with `write(fd, error, refuse, write_error)`, which
// streams into the staged file. A refusal (said already) is no write error:
// `refuse()` empties the staged file, so that it is not made durable for
// nothing, and it is discarded; `write_error()` reports errno. exit_ok once
// committed, else `status` as `write` left it.
template <typename Write>
int stage_streamed(const std::string &out_path, const int &status, Write write)
{
	bool refused = false;
	staged_file out(out_path);
	const bool ok = out.stage_with([&](int fd, std::string &error) {
		const auto refuse = [&] {
			refused = true;
			if (ftruncate(fd, 0) == 0)
				return true;
			error = std::strerror(errno);
			return false;
		};
		const auto write_error = [&] {
			error = std::strerror(errno);
			return false;
		};
		return write(fd, error, refuse, write_error);
	});
	if (ok && refused)
		out.discard();
	return ok && !refused && out.commit() ? exit_ok : status;
}

// The data of each image after the tree: the skeleton laid out as
// move_data_out lays out a tree holding the data (its offsets and sizes
// still to come), then each image streamed to its offset, then the tree
// written over the start with the offsets, sizes and hash values found.
int write_external(std::vector<uint8_t> &tree, std::vector<input_image> &images,
		   const create_options &opt, uint64_t align, const std::string &out_path)
{
	const uint64_t first = room_to_sign(tree.data()).fit;
	std::vector<external_data> unused;
	if (!move_data_out(tree, align, unused, out_path))
		return exit_failed;
	// Known sizes alone may already say it cannot be done.
	uint64_t at = first;
	for (const input_image &image : images) {
		at = align_up(at, align);
		const uint64_t known =
			image.regular && !(image.kernel && opt.compress) ? image.size : 0;
		if (at > UINT32_MAX || known > UINT32_MAX - at) {
			complain("%s: image '%s' (%s): the image data goes beyond 4 GiB after the "
				 "tree\n",
				 out_path.c_str(), image.name.c_str(), image.path.c_str());
			return exit_failed;
		}
		at += known;
	}
	const uint64_t base = tree.size();
	progress meter("writing " + out_path, input_bytes(images));
	int status = exit_failed;
	return stage_streamed(
		out_path, status,
		[&](int fd, std::string &error, const auto &refuse, const auto &write_error) {
			static const uint8_t zeros[4096] = {};
			if (!write_all(fd, tree.data(), tree.size()))
				return write_error();
			uint64_t at = first, written = 0;
			void *fit = tree.data();
			const int images_node = fdt_path_offset(fit, "/images");
			for (input_image &image : images) {
				at = align_up(at, align);
				for (uint64_t gap = at - written; gap > 0;) {
					const size_t n =
						size_t(std::min<uint64_t>(gap, sizeof zeros));
					if (!write_all(fd, zeros, n))
						return write_error();
					gap -= n;
				}
				const uint64_t limit = at > UINT32_MAX ? 0 : UINT32_MAX - at;
				const stream_end end = stream_image(
					image, opt, fd, {base + at, limit}, meter, error);
				if (end == stream_end::write_failed)
					return false;
				if (end != stream_end::done) {
					if (end == stream_end::read_failed)
						status = exit_usage;
					stream_failed(end, image, out_path, error, true);
					return refuse();
				}
				const int node =
					fdt_subnode_offset(fit, images_node, image.name.c_str());
				if (node < 0 ||
				    fdt_setprop_inplace_u32(fit, node, "data-size",
							    uint32_t(image.stored)) ||
				    fdt_setprop_inplace_u32(fit, node, "data-offset",
							    uint32_t(at)) ||
				    !set_hash_values(fit, image)) {
					complain("%s: image '%s': cannot record its data\n",
						 out_path.c_str(), image.name.c_str());
					return refuse();
				}
				at += image.stored;
				written = at;
				if (lseek(fd, off_t(base + at), SEEK_SET) < 0)
					return write_error();
			}
			return write_all_at(fd, tree.data(), tree.size(), 0) || write_error();
		});
}

// The data of each image inline: the skeleton written with each image's
// data streamed in where its empty "data" lies, then the skeleton's pieces
// written again with the lengths, hash values and header fields found.
int write_inline(std::vector<uint8_t> &tree, std::vector<input_image> &images,
		 const create_options &opt, const std::string &out_path)
{
	void *fit = tree.data();
	if (!(fdt_off_mem_rsvmap(fit) < fdt_off_dt_struct(fit) &&
	      fdt_off_dt_struct(fit) < fdt_off_dt_strings(fit) &&
	      uint64_t(fdt_off_dt_strings(fit)) + fdt_size_dt_strings(fit) == tree.size())) {
		complain("%s: cannot lay out the tree\n", out_path.c_str());
		return exit_failed;
	}
	// Where each image's empty data lies in the skeleton.
	std::vector<uint64_t> holes;
	const int images_node = fdt_path_offset(fit, "/images");
	for (const input_image &image : images) {
		const int node = fdt_subnode_offset(fit, images_node, image.name.c_str());
		int len = -1;
		const auto *data = static_cast<const uint8_t *>(
			node < 0 ? nullptr : fdt_getprop(fit, node, "data", &len));
		if (!data || len != 0) {
			complain("%s: image '%s': cannot lay out its data\n", out_path.c_str(),
				 image.name.c_str());
			return exit_failed;
		}
		holes.push_back(uint64_t(data - static_cast<const uint8_t *>(fit)));
	}
	// Known sizes alone may already say it cannot be done.
	uint64_t known = tree.size();
	bool all_known = true;
	for (const input_image &image : images) {
		if (image.regular && !(image.kernel && opt.compress))
			known += align_up(image.size, 4);
		else
			all_known = false;
	}
	if (known > uint64_t(FIT_MAX_VERIFIED_TREE)) {
		complain("%s: the tree would take %s%llu bytes, more than the 256 MiB that "
			 "verification accepts; keep the data after the tree (--external)\n",
			 out_path.c_str(), all_known ? "" : "at least ", (unsigned long long)known);
		return exit_failed;
	}
	progress meter("writing " + out_path, input_bytes(images));
	int status = exit_failed;
	return stage_streamed(
		out_path, status,
		[&](int fd, std::string &error, const auto &refuse, const auto &write_error) {
			static const uint8_t zeros[4] = {};
			const auto *skeleton = tree.data();
			// The skeleton's pieces: before the first hole, between holes,
			// after the last. Each moves by the data streamed before it.
			std::vector<uint64_t> shift(holes.size() + 1, 0);
			uint64_t done = 0, pos = 0;
			for (size_t i = 0; i < images.size(); i++) {
				if (!write_all_at(fd, skeleton + done, size_t(holes[i] - done),
						  pos))
					return write_error();
				pos += holes[i] - done;
				done = holes[i];
				const uint64_t limit =
					uint64_t(FIT_MAX_VERIFIED_TREE) - (tree.size() + shift[i]);
				const stream_end end = stream_image(images[i], opt, fd,
								    {pos, limit}, meter, error);
				if (end == stream_end::write_failed)
					return false;
				if (end != stream_end::done) {
					if (end == stream_end::read_failed)
						status = exit_usage;
					stream_failed(end, images[i], out_path, error, false);
					return refuse();
				}
				const uint64_t padded = align_up(images[i].stored, 4);
				if (padded > images[i].stored &&
				    !write_all_at(fd, zeros, size_t(padded - images[i].stored),
						  pos + images[i].stored))
					return write_error();
				pos += padded;
				shift[i + 1] = shift[i] + padded;
				if (tree.size() + shift[i + 1] > uint64_t(FIT_MAX_VERIFIED_TREE)) {
					stream_failed(stream_end::too_large, images[i], out_path,
						      error, false);
					return refuse();
				}
			}
			// The values, then the lengths and the header: after those the
			// skeleton no longer reads as a tree.
			for (const input_image &image : images)
				if (!set_hash_values(fit, image)) {
					complain("%s: image '%s': cannot record its hash values\n",
						 out_path.c_str(), image.name.c_str());
					return refuse();
				}
			const uint64_t added = shift.back();
			for (size_t i = 0; i < images.size(); i++) {
				const fdt32_t len = cpu_to_fdt32(uint32_t(images[i].stored));
				std::memcpy(tree.data() + holes[i] - 8, &len, 4);
			}
			fdt_set_totalsize(fit, uint32_t(tree.size() + added));
			fdt_set_size_dt_struct(fit, uint32_t(fdt_size_dt_struct(fit) + added));
			fdt_set_off_dt_strings(fit, uint32_t(fdt_off_dt_strings(fit) + added));
			done = 0;
			for (size_t i = 0; i <= holes.size(); i++) {
				const uint64_t end = i < holes.size() ? holes[i] : tree.size();
				if (!write_all_at(fd, skeleton + done, size_t(end - done),
						  done + shift[i]))
					return write_error();
				done = end;
			}
			return lseek(fd, off_t(tree.size() + added), SEEK_SET) >= 0 ||
			       write_error();
		});
}

// Opens the inputs, each read once: a regular file's size is known now, a
// pipe's only once read. False after a message.
bool open_inputs(std::vector<input_image> &images, const std::string &out_path)
{
	std::vector<std::pair<dev_t, ino_t>> streams;
	for (input_image &image : images) {
		if (!distinct_files({{"input", image.path}, {"output", out_path}}))
			return false;
		std::string error;
		image.fd = open_input(image.path, error);
		struct stat st;
		if (image.fd < 0 || fstat(image.fd, &st) != 0) {
			complain("%s: %s\n", image.path.c_str(),
				 image.fd < 0 ? error.c_str() : std::strerror(errno));
			return false;
		}
		if (S_ISDIR(st.st_mode)) {
			complain("%s: %s\n", image.path.c_str(), std::strerror(EISDIR));
			return false;
		}
		image.regular = S_ISREG(st.st_mode);
		image.size = image.regular ? uint64_t(st.st_size) : 0;
		if (image.regular && image.size == 0) {
			complain("%s: file is empty\n", image.path.c_str());
			return false;
		}
		if (!image.regular) {
			// A pipe gives its bytes once: a second image would be empty.
			const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
			if (std::find(streams.begin(), streams.end(), id) != streams.end()) {
				complain("%s: given twice, but it can be read only once\n",
					 image.path.c_str());
				return false;
			}
			streams.push_back(id);
		}
	}
	return true;
}

int create_from_files(const create_args &p, const std::optional<uint64_t> &external_align,
		      const std::string &out_path)
{
	create_options opt;
	if (!read_file_options(p, opt))
		return exit_usage;
	std::vector<input_image> images;
	auto add = [&](const std::vector<std::string> &paths, const char *prefix,
		       const char *type) {
		int n = 0;
		for (const std::string &path : paths) {
			input_image image;
			image.name = std::string(prefix) + "-" + std::to_string(++n);
			image.type = type;
			image.path = path;
			image.kernel = std::strcmp(type, "kernel") == 0;
			images.push_back(std::move(image));
		}
	};
	const auto one = [](const std::optional<std::string> &path) {
		return path ? std::vector<std::string>{*path} : std::vector<std::string>{};
	};
	add(one(p.kernel), "kernel", "kernel");
	add(p.fdt, "fdt", "flat_dt");
	add(one(p.ramdisk), "ramdisk", "ramdisk");
	add(p.loadable, "loadable", "firmware");

	struct closer {
		std::vector<input_image> &images;
		~closer()
		{
			for (input_image &image : images)
				if (image.fd >= 0)
					close(image.fd);
		}
	} close_inputs{images};
	if (!open_inputs(images, out_path))
		return exit_usage;
	std::vector<uint8_t> tree;
	if (!write_skeleton(tree, images, opt, out_path))
		return exit_failed;
	return external_align ? write_external(tree, images, opt, *external_align, out_path)
			      : write_inline(tree, images, opt, out_path);
}

} // namespace

const command_info fit_create_info = {
	"fit",
	"create",
	"make a FIT from a kernel, device trees and more, or from an image-tree source",
	create_table,
	{},
	"  Makes the FIT OUT. From files: images kernel-1, fdt-1, fdt-2, ..., ramdisk-1,\n"
	"  loadable-1, ... (arch defaults to arm64, os to linux), one hash node per\n"
	"  --hash (sha1, sha256, sha384, sha512, md5, crc32; default sha256) with its\n"
	"  value, one configuration per fdt (conf-1 the default) naming the kernel,\n"
	"  that fdt, the ramdisk and the loadables, and per --sign a signature node in\n"
	"  each configuration (e.g. sha256,rsa2048:dev) for 'bootwright fit sign'.\n"
	"  --compression says how the kernel already is; --compress compresses it\n"
	"  (gzip, lz4, zstd, lzma: the legacy .lzma format, bzip2) at --level N, by\n"
	"  default the command-line tool's (gzip 6, lz4 1, zstd 3, lzma 6, bzip2 9).\n"
	"  --load sets the kernel's load address, --entry its entry (default: load).\n"
	"  From SOURCE: dtc compiles it (/incbin/ paths relative to its directory)\n"
	"  and every hash node gets its value. With --external the data of each\n"
	"  image follows the tree (data-offset, data-size), each start aligned to N\n"
	"  bytes (a power of two, default 4). The timestamp is SOURCE_DATE_EPOCH when\n"
	"  set, so that two runs give the same bytes. Files are read once, a piece\n"
	"  at a time (pipes and /dev/stdin will do): memory stays small whatever\n"
	"  their size. Inline data must keep the tree within 256 MiB; external data\n"
	"  must end within 4 GiB after the tree.\n",
	"bootwright fit create -o image.itb --kernel Image --compress gzip --load 0x40080000 "
	"--fdt board.dtb --sign sha256,rsa2048:dev\n"
	"bootwright fit create -o image.itb --its image.its --external\n",
};

namespace {

// The alignment of data after the tree, when it goes there; false after a
// message.
bool external_alignment(const create_args &a, std::optional<uint64_t> &external_align)
{
	if (!a.external)
		return true;
	uint64_t align = 4;
	if (a.align && (!parse_number(*a.align, align) || align == 0 || (align & (align - 1)) ||
			align > max_align)) {
		usage_error(fit_create_info, "--align '%s': a power of two up to %llu",
			    a.align->c_str(), (unsigned long long)max_align);
		return false;
	}
	external_align = align;
	return true;
}

} // namespace

int fit_create_command(const std::vector<std::string> &args)
{
	create_args a;
	if (const auto done = parse_command(fit_create_info, args, a))
		return *done;
	std::optional<uint64_t> external_align;
	if (!external_alignment(a, external_align))
		return exit_usage;
	const auto &its = a.its, &out_path = a.output;
	const int ret = its ? create_from_source(*its, external_align, *out_path)
			    : create_from_files(a, external_align, *out_path);
	if (ret == exit_ok)
		status("%s: FIT written\n", out_path->c_str());
	return ret;
}

} // namespace bw::tool
