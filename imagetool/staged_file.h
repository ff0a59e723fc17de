// Output files that appear only when a command succeeds.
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

} // namespace bw::tool

#endif
