/* SPDX-License-Identifier: BSD-2-Clause */
// Files as the commands read them: whole, read-only, with device trees
// checked before anyone walks them.
#ifndef BOOTWRIGHT_TOOL_FILE_IO_H
#define BOOTWRIGHT_TOOL_FILE_IO_H

#include "imagelib.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace bw::tool {

// A read-only private mapping of a whole file.
//
// A file that shrinks while it is mapped (a copy still in progress, a file
// rewritten in place) takes the pages past its new end away: a read there
// raises SIGBUS. Every mapping of an input is watched, so such a read ends
// the command with exit status 2 and "bootwright: FILE: the file shrank
// while it was read" instead of the signal (see watched regions in
// file_io.cpp).
class mapped_file {
public:
	mapped_file() = default;
	mapped_file(const mapped_file &) = delete;
	mapped_file &operator=(const mapped_file &) = delete;
	mapped_file(mapped_file &&other) noexcept;
	mapped_file &operator=(mapped_file &&other) noexcept;
	~mapped_file();

	// Maps `path`, or standard input when it is "-"; on failure returns
	// false with the reason in `error`.
	bool open(const std::string &path, std::string &error);

	// The path it was opened by, for messages.
	const std::string &path() const
	{
		return path_;
	}

	const uint8_t *data() const
	{
		return static_cast<const uint8_t *>(addr_);
	}
	size_t size() const
	{
		return size_;
	}
	// The open file, for copies made in the kernel and for private
	// mappings of its tree.
	int fd() const
	{
		return fd_;
	}

private:
	void *addr_ = nullptr;
	size_t size_ = 0;
	int fd_ = -1;
	std::string path_;
	int watch_ = -1; // its slot among the watched regions
};

// A tree to rewrite in memory with room to grow: a private mapping of the
// tree of a file (pages are copied only where they are written, so a tree
// holding large data costs no copy of it) followed by zeroed room.
class tree_buffer {
public:
	tree_buffer() = default;
	tree_buffer(const tree_buffer &) = delete;
	tree_buffer &operator=(const tree_buffer &) = delete;
	~tree_buffer();

	// Opens the tree of `source` (a file checked by open_tree_file) with
	// `room` bytes to grow into. False when it cannot be mapped or laid
	// out for writing.
	bool open(const mapped_file &source, uint64_t room);

	void *data()
	{
		return addr_;
	}

	// Whether the `size` bytes at `offset` are known to be the file's own,
	// never written: the pages still are the file's pages, at the offsets
	// they have in the file. False when it cannot be told.
	bool unwritten(uint64_t offset, uint64_t size);

private:
	void release();

	void *addr_ = nullptr;
	size_t size_ = 0;
	uint64_t file_pages_ = 0; // bytes mapped from the file
	int page_map_ = -1;       // this process's page map, once opened
	int watch_ = -1;          // the file's pages among the watched regions
};

// Maps `path` and checks that it holds a device tree that fits the file.
// On failure prints "bootwright: PATH: reason" and returns false.
bool open_tree_file(const std::string &path, mapped_file &file);

// Maps a FIT and the control tree it is used with. Returns the offset of the
// FIT's /images node, or -1 after a message naming the file at fault.
int open_fit_with_keys(const std::string &keys_path, mapped_file &keys, const std::string &fit_path,
		       mapped_file &fit);

// A copy of the tree `source` (an empty tree when it is null) with `room`
// bytes to grow into, for a command to rewrite in memory.
bool open_tree_copy(const void *source, uint64_t room, std::vector<uint8_t> &tree);

// Refuses, with a message naming them, any two of `paths` (empty ones
// skipped) that name one file: an output must not overwrite an input, nor
// one tree stand for another. True when all are distinct.
bool distinct_files(std::initializer_list<std::pair<const char *, std::string>> paths);

// Sets what must be undone should an input shrink while it is read: `fn`
// runs in a signal handler (async-signal-safe only) just before the command
// exits. One function; a second call replaces the first.
void on_input_shrank(void (*fn)());

// Opens `path` to be read as a stream, or standard input when it is "-"
// (taken once only). -1 with the reason in `error`.
int open_input(const std::string &path, std::string &error);

// A new file with no name, readable and writable, gone when closed: in
// TMPDIR (or /tmp), else in memory. -1 with errno set.
int anonymous_file();

// Writes all `size` bytes to `fd`, going on after short writes. Writing
// bytes of a mapped input that shrank meanwhile ends the command as a read
// of them would (see mapped_file).
bool write_all(int fd, const void *data, size_t size);

// Reads `size` bytes of `fd` at `offset`; a file that ends first is an
// error (EIO): it changed under us.
bool read_all_at(int fd, void *data, size_t size, uint64_t offset);

// Writes all `size` bytes to `fd` at `offset`, leaving its position.
bool write_all_at(int fd, const void *data, size_t size, uint64_t offset);

// What the image library learns of the tree `blob`, which does not change
// while this lives, for the calls that are given it (fit_tree_scope_begin).
class tree_scope {
public:
	explicit tree_scope(const void *blob) : scope_(fit_tree_scope_begin(blob))
	{
	}
	~tree_scope()
	{
		fit_tree_scope_end(scope_);
	}
	tree_scope(const tree_scope &) = delete;
	tree_scope &operator=(const tree_scope &) = delete;

	fit_tree_scope *get() const
	{
		return scope_;
	}

private:
	fit_tree_scope *scope_;
};

} // namespace bw::tool

#endif
