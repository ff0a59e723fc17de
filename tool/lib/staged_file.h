/* SPDX-License-Identifier: BSD-2-Clause */
// Output files that appear only when a command succeeds.
//
// The new contents are written to a file beside the target and renamed onto
// it at the end, so a failure, a full disk or an interruption leaves the
// target as it was. The staged file is removed on every failure, on SIGINT,
// SIGTERM and SIGHUP, and, should the process be killed outright, by the
// next run that stages beside the same target.
#ifndef BOOTWRIGHT_TOOL_STAGED_FILE_H
#define BOOTWRIGHT_TOOL_STAGED_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <sys/types.h>
#include <thread>

namespace bw::tool {

class staged_file {
public:
	// `target` may be a symbolic link: its target is what gets replaced.
	// A replaced file keeps its permission bits; a new one gets `new_mode`
	// less the umask. "-" is standard output, and a file that is not a
	// regular one (/dev/null, a FIFO) is written to rather than replaced:
	// both when the command commits. Status lines then go to standard error
	// when it is standard output.
	explicit staged_file(const std::string &target, mode_t new_mode = 0666);
	staged_file(const staged_file &) = delete;
	staged_file &operator=(const staged_file &) = delete;
	~staged_file()
	{
		discard();
	}

	// Makes a fresh file holding `size` bytes.
	bool stage_bytes(const void *data, size_t size);
	// Makes a fresh file filled by `write(fd)`, which returns false with
	// the reason in its argument when it cannot. After preload, `fd`
	// already holds the preloaded bytes: `write` leaves what it would write
	// the same and sets the file's size.
	bool stage_with(const std::function<bool(int fd, std::string &error)> &write);

	// Starts the staged file as a copy of `source` (copied in the kernel
	// where the file system can, on a thread of its own) and sets the disk
	// to work on it while the command works out what changes. A copy that
	// cannot be made is dropped without a word: staging then goes on as
	// without. `source` stays open until stage_with or discard.
	void preload(int source, uint64_t size);
	// What stage_with's `fd` holds already.
	uint64_t preloaded() const
	{
		return preloaded_;
	}

	const std::string &path() const
	{
		return path_;
	}
	const std::string &target() const
	{
		return target_;
	}

	bool to_stdout() const
	{
		return target_ == "-";
	}
	// Written to at the commit, not renamed onto.
	bool streamed() const
	{
		return streamed_;
	}

	// Renames the staged file onto the target (copies it to standard
	// output).
	bool commit();
	void discard();

private:
	int create(bool quiet = false);
	int create_for_stream(bool quiet);
	const char *shown_name() const
	{
		return to_stdout() ? "standard output" : target_.c_str();
	}
	bool finish_preload();
	bool finish(int fd, bool ok, const std::string &error);

	std::string target_;
	mode_t new_mode_;
	std::string path_;
	int preload_fd_ = -1;
	uint64_t preloaded_ = 0;
	std::thread preload_copy_;
	bool preload_ok_ = false;
	bool streamed_;
	int stream_fd_ = -1;       // staged for the stream, until committed
	bool held_stdout_ = false; // this file claimed standard output
};

// Starts `work` on a thread of its own that leaves the cleaning signals to
// the main thread, which holds them off while it changes what the handler
// reads.
std::thread side_thread(std::function<void()> work);

// Commits every staged file, or none: should a rename fail, the targets
// already replaced get their old contents back.
bool commit_together(std::initializer_list<staged_file *> files);
bool commit_together(std::span<staged_file *const> files);

} // namespace bw::tool

#endif
