// Files as the commands read them: whole, read-only, with device trees
// checked before anyone walks them.
#ifndef BOOTWRIGHT_IMAGETOOL_FILE_IO_H
#define BOOTWRIGHT_IMAGETOOL_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace bw::tool {

// A read-only private mapping of a whole file.
class mapped_file {
public:
	mapped_file() = default;
	mapped_file(const mapped_file &) = delete;
	mapped_file &operator=(const mapped_file &) = delete;
	mapped_file(mapped_file &&other) noexcept;
	mapped_file &operator=(mapped_file &&other) noexcept;
	~mapped_file();

	// Maps `path`; on failure returns false with the reason in `error`.
	bool open(const std::string &path, std::string &error);

	const uint8_t *data() const { return static_cast<const uint8_t *>(addr_); }
	size_t size() const { return size_; }

private:
	void *addr_ = nullptr;
	size_t size_ = 0;
};

// Maps `path` and checks that it holds a device tree that fits the file.
// On failure prints "bootwright: PATH: reason" and returns false.
bool open_tree_file(const std::string &path, mapped_file &file);

} // namespace bw::tool

#endif
