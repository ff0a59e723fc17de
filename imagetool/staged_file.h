// Output files that appear only when a command succeeds, and tree files
// mapped writable with room to grow.
#ifndef BOOTWRIGHT_IMAGETOOL_STAGED_FILE_H
#define BOOTWRIGHT_IMAGETOOL_STAGED_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace bw::tool {

// A scratch copy of a file beside it, removed unless committed.
class staged_file {
public:
	explicit staged_file(std::string target) : target_(std::move(target)) {}
	staged_file(const staged_file &) = delete;
	staged_file &operator=(const staged_file &) = delete;
	~staged_file() { discard(); }

	// Makes a fresh copy of `source` (or an empty tree when it is null).
	bool stage(const char *source);
	// Makes a fresh file holding `size` bytes.
	bool stage_bytes(const void *data, size_t size);
	// Makes a fresh file filled by `write(fd)`, which returns false with
	// the reason in its argument when it cannot.
	bool stage_with(const std::function<bool(int fd, std::string &error)> &write);

	const std::string &path() const { return path_; }

	// Renames the copy onto the target.
	bool commit();
	void discard();

private:
	int create();

	std::string target_;
	std::string path_;
};

// A tree file mapped writable through mmap_fdt, with room to grow.
class mapped_tree {
public:
	mapped_tree() = default;
	mapped_tree(const mapped_tree &) = delete;
	mapped_tree &operator=(const mapped_tree &) = delete;
	~mapped_tree() { close_tree(); }

	bool open(const std::string &path, uint64_t room);
	void *blob() const { return blob_; }
	// Packs the tree and cuts the file to it.
	bool finish();
	void close_tree();

private:
	int fd_ = -1;
	void *blob_ = nullptr;
	struct stat info_ {};
};

} // namespace bw::tool

#endif
