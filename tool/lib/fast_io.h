/* SPDX-License-Identifier: BSD-2-Clause */
// The fast paths of the commands' file I/O, in one place, each with a plain
// equivalent: copies made in the kernel (copy_file_range), write-back
// started as an output is written (sync_file_range), mapped pages given back
// once read (madvise), and the digests of large images read ahead from the
// file instead of walked through its mapping.
//
// The plain paths read and write through buffers and give no hints; the
// bytes written are the same either way. BOOTWRIGHT_PLAIN_IO set to anything
// but an empty string selects them, so that a system call that misbehaves on
// some file system can be stepped around, and so that the tests run both.
#ifndef BOOTWRIGHT_TOOL_FAST_IO_H
#define BOOTWRIGHT_TOOL_FAST_IO_H

#include "file_io.h"

#include "imagelib.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bw::tool {

// Whether the fast paths are in use (read once, from the environment).
bool fast_io();

// Copies `size` bytes of `from` at `from_offset` to `to` at `to_offset`:
// in the kernel where it can, through a buffer where it cannot. False with
// errno set; a source that ends early fails with EIO.
bool copy_range(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t size);

// Sets the disk to work on an output as it is written, a stretch of some
// megabytes at a time, so that the sync that makes it durable finds little
// left to write: the writing overlaps the work that makes the bytes.
class writeback {
public:
	// Bytes from `start` on in `fd` are about to be written in order.
	writeback(int fd, uint64_t start) : fd_(fd), sent_(start)
	{
	}
	// The bytes before `end` are written.
	void wrote(uint64_t end, bool last = false);

private:
	int fd_;
	uint64_t sent_; // writeback was started for the bytes before this
};

// Starts write-back of everything written to `fd` so far.
void start_writeback(int fd);

// Gives back the pages of a private file mapping from `addr` (page-aligned)
// for `size` bytes: they are read again from the file should they be
// touched later, so that a large input is never resident whole.
void give_back_pages(void *addr, size_t size);

// The digests of each large image's data that its hash and signature nodes
// ask for, read from the file in pieces: walking a mapping of tens of
// megabytes page by page costs more than reading it (more so when the file
// was written in small pieces), and a copy of the file being made meanwhile
// reads the same pages. Images of less than a megabyte are left out, and
// the plain path leaves them all to be hashed where they lie.
// `what` names the work on the progress line ("verifying image.fit").
std::vector<fit_known_digest> digests_ahead(const mapped_file &file, const std::string &what);

} // namespace bw::tool

#endif
