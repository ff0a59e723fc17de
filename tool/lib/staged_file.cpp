// SPDX-License-Identifier: BSD-2-Clause
#include "staged_file.h"
#include "args.h"
#include "fast_io.h"
#include "file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bw::tool {
namespace {

// Staged files are "<target>.tmp-<pid>-XXXXXX": the pid tells a later run
// whether the process that made one is gone.
constexpr char staged_infix[] = ".tmp-";

// The staged files alive now, for the signal handler: plain arrays, since
// a handler may neither allocate nor take locks.
constexpr int max_live = 8;
char live_paths[max_live][PATH_MAX];
volatile sig_atomic_t live_used[max_live];

void remove_live()
{
	for (int i = 0; i < max_live; i++)
		if (live_used[i])
			unlink(live_paths[i]);
}

void remove_live_and_die(int sig)
{
	remove_live();
	signal(sig, SIG_DFL);
	raise(sig);
}

// Runs `fn` with the cleaning signals held off, so the handler never sees
// a slot half written.
void block_cleaning_signals(sigset_t *old)
{
	sigset_t block;
	sigemptyset(&block);
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaddset(&block, sig);
	pthread_sigmask(SIG_BLOCK, &block, old);
}

template <typename Fn>
void with_signals_blocked(Fn fn)
{
	sigset_t old;
	block_cleaning_signals(&old);
	fn();
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void install_handlers()
{
	static bool installed = false;
	if (installed)
		return;
	installed = true;
	// An input that shrinks while it is read ends the command as well.
	on_input_shrank(remove_live);
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		struct sigaction old {};
		sigaction(sig, nullptr, &old);
		if (old.sa_handler == SIG_IGN)
			continue; // started to ignore it: keep to that
		struct sigaction sa {};
		sa.sa_handler = remove_live_and_die;
		sigemptyset(&sa.sa_mask);
		sigaction(sig, &sa, nullptr);
	}
}

void track(const std::string &path)
{
	if (path.size() >= PATH_MAX)
		return;
	with_signals_blocked([&] {
		install_handlers();
		for (int i = 0; i < max_live; i++) {
			if (!live_used[i]) {
				std::memcpy(live_paths[i], path.c_str(), path.size() + 1);
				live_used[i] = 1;
				return;
			}
		}
	});
}

void untrack(const std::string &path)
{
	with_signals_blocked([&] {
		for (int i = 0; i < max_live; i++)
			if (live_used[i] && path == live_paths[i])
				live_used[i] = 0;
	});
}

std::string dir_of(const std::string &path)
{
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path names after following symbolic links, even a dangling
// one: replacing it must not replace the link.
std::string resolve_links(std::string path)
{
	for (int hops = 0; hops < 40; hops++) {
		struct stat st;
		if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
			return path;
		char buf[PATH_MAX];
		const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
		if (n <= 0)
			return path;
		const std::string link(buf, size_t(n));
		path = link[0] == '/' ? link : dir_of(path) + "/" + link;
	}
	return path;
}

// Removes staged files of `target` left by processes that no longer run
// (killed before they could clean up).
void remove_orphans(const std::string &target)
{
	const std::string prefix = base_of(target) + staged_infix;
	DIR *dir = opendir(dir_of(target).c_str());
	if (!dir)
		return;
	while (const dirent *e = readdir(dir)) {
		const std::string name = e->d_name;
		if (name.compare(0, prefix.size(), prefix) != 0)
			continue;
		char *end = nullptr;
		const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
		// Only our own pattern: <pid>-XXXXXX.
		if (pid <= 0 || !end || *end != '-' || std::strlen(end + 1) != 6)
			continue;
		if (pid == long(getpid()) || kill(pid_t(pid), 0) == 0 || errno != ESRCH)
			continue;
		const std::string path = dir_of(target) + "/" + name;
		struct stat st;
		if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
			unlink(path.c_str());
	}
	closedir(dir);
}

// Standard output, a device or a pipe take no offsets.
bool copy_out(int fd, uint64_t size, int to)
{
	std::vector<uint8_t> piece(1 << 20);
	for (uint64_t at = 0; at < size;) {
		const size_t want = size_t(std::min<uint64_t>(size - at, piece.size()));
		if (!read_all_at(fd, piece.data(), want, at) || !write_all(to, piece.data(), want))
			return false;
		at += want;
	}
	return true;
}

// A file that exists and is not a regular file (/dev/null, a FIFO, a
// terminal, /dev/stdout) is written to, never replaced: a rename would put
// a regular file in place of the device.
bool is_stream(const std::string &target)
{
	struct stat st;
	return target == "-" ||
	       (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
}

// Only one output can go to standard output.
std::atomic<bool> stdout_taken{false};

mode_t current_umask()
{
	const mode_t mask = umask(0);
	umask(mask);
	return mask;
}

} // namespace

staged_file::staged_file(const std::string &target, mode_t new_mode)
	: target_(target), new_mode_(new_mode), streamed_(is_stream(target))
{
	if (!streamed_)
		target_ = resolve_links(target);
	// /dev/stdout and its kin are standard output under another name.
	struct stat named, out;
	if (to_stdout() ||
	    (streamed_ && stat(target_.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
	     named.st_dev == out.st_dev && named.st_ino == out.st_ino))
		status_to_stderr();
}

// A stream cannot be taken back once written to: what goes there is staged
// in an anonymous file and copied out when the command commits, so that a
// failure still writes nothing.
int staged_file::create_for_stream(bool quiet)
{
	if (to_stdout() && !held_stdout_ && stdout_taken.exchange(true)) {
		if (!quiet)
			complain("only one output can be written to standard output\n");
		return -1;
	}
	held_stdout_ = to_stdout();
	const int fd = anonymous_file();
	if (fd < 0 && !quiet)
		complain("%s: cannot stage the output: %s\n", shown_name(), std::strerror(errno));
	return fd;
}

int staged_file::create(bool quiet)
{
	discard();
	if (streamed_)
		return create_for_stream(quiet);
	remove_orphans(target_);
	std::string tmpl = target_ + staged_infix + std::to_string(getpid()) + "-XXXXXX";
	int fd = -1;
	// Registered before it exists, so that no signal can leave it behind.
	with_signals_blocked([&] {
		fd = mkostemp(tmpl.data(), O_CLOEXEC);
		if (fd >= 0)
			track(tmpl);
	});
	if (fd < 0) {
		if (!quiet)
			complain("%s: cannot create a file beside it: %s\n", target_.c_str(),
				 std::strerror(errno));
		return -1;
	}
	path_ = tmpl;
	struct stat st;
	const mode_t mode =
		stat(target_.c_str(), &st) == 0 ? st.st_mode & 07777 : new_mode_ & ~current_umask();
	if (fchmod(fd, mode) != 0) {
		if (!quiet)
			complain("%s: cannot set its mode: %s\n", path_.c_str(),
				 std::strerror(errno));
		close(fd);
		discard();
		return -1;
	}
	return fd;
}

// Makes the staged bytes durable before any rename can put them in place.
bool staged_file::finish(int fd, bool ok, const std::string &error)
{
	if (streamed_) {
		// Kept open until the commit copies it out.
		if (ok) {
			stream_fd_ = fd;
			return true;
		}
		close(fd);
		complain("%s: cannot write: %s\n", shown_name(), error.c_str());
		return false;
	}
	std::string why = error;
	// The data and the size that reads need; the rest of the inode (times)
	// is not worth a second write.
	if (ok && fdatasync(fd) != 0) {
		ok = false;
		why = std::strerror(errno);
	}
	if (close(fd) != 0 && ok) {
		ok = false;
		why = std::strerror(errno);
	}
	if (!ok) {
		complain("%s: cannot write: %s\n", target_.c_str(), why.c_str());
		discard();
	}
	return ok;
}

bool staged_file::stage_bytes(const void *data, size_t size)
{
	const int fd = create();
	if (fd < 0)
		return false;
	const bool ok = write_all(fd, data, size);
	return finish(fd, ok, ok ? "" : std::strerror(errno));
}

bool staged_file::stage_with(const std::function<bool(int fd, std::string &error)> &write)
{
	if (preload_fd_ >= 0 && !finish_preload())
		discard();
	const int fd = preload_fd_ >= 0 ? std::exchange(preload_fd_, -1) : create();
	if (fd < 0)
		return false;
	std::string error;
	const bool ok = write(fd, error);
	return finish(fd, ok, error);
}

void staged_file::preload(int source, uint64_t size)
{
	const int fd = create(true);
	if (fd < 0)
		return;
	preload_fd_ = fd;
	preloaded_ = size;
	preload_copy_ = side_thread([this, source, fd, size] {
		preload_ok_ = copy_range(source, 0, fd, 0, size);
		// Writeback starts now rather than at the final sync.
		if (preload_ok_)
			start_writeback(fd);
	});
}

// Waits for the preloading copy; true when it was made.
bool staged_file::finish_preload()
{
	if (preload_copy_.joinable())
		preload_copy_.join();
	return preload_fd_ >= 0 && preload_ok_;
}

bool staged_file::commit()
{
	if (streamed_) {
		const int fd = std::exchange(stream_fd_, -1);
		const int to = to_stdout() ? STDOUT_FILENO
					   : open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
		struct stat st;
		const bool ok = fd >= 0 && to >= 0 && fstat(fd, &st) == 0 &&
				copy_out(fd, uint64_t(st.st_size), to);
		if (!ok)
			complain("%s: cannot write: %s\n", shown_name(), std::strerror(errno));
		if (fd >= 0)
			close(fd);
		if (to >= 0 && to != STDOUT_FILENO)
			close(to);
		return ok;
	}
	if (rename(path_.c_str(), target_.c_str()) != 0) {
		complain("%s: cannot replace: %s\n", target_.c_str(), std::strerror(errno));
		return false;
	}
	untrack(path_);
	path_.clear();
	return true;
}

void staged_file::discard()
{
	finish_preload();
	if (preload_fd_ >= 0)
		close(std::exchange(preload_fd_, -1));
	preloaded_ = 0;
	if (stream_fd_ >= 0)
		close(std::exchange(stream_fd_, -1));
	if (path_.empty())
		return;
	unlink(path_.c_str());
	untrack(path_);
	path_.clear();
}

namespace {

bool commit_in_turn(std::span<staged_file *const> files)
{
	// Each target that exists is kept under a second name until all are in
	// place, so that a failed rename can be undone.
	struct step {
		staged_file *file;
		std::string backup; // empty: the target did not exist
	};
	std::vector<step> done;
	// A stream cannot be undone: it is written once every file is in
	// place.
	std::vector<staged_file *> ordered;
	for (staged_file *f : files)
		if (!f->streamed())
			ordered.push_back(f);
	for (staged_file *f : files)
		if (f->streamed())
			ordered.push_back(f);
	auto undo = [&] {
		for (auto it = done.rbegin(); it != done.rend(); ++it) {
			if (it->backup.empty())
				unlink(it->file->target().c_str());
			else
				rename(it->backup.c_str(), it->file->target().c_str());
		}
	};
	for (staged_file *f : ordered) {
		std::string backup;
		if (!f->streamed() && access(f->target().c_str(), F_OK) == 0) {
			backup = f->target() + staged_infix + std::to_string(getpid()) + "-backup";
			unlink(backup.c_str());
			if (link(f->target().c_str(), backup.c_str()) != 0) {
				complain(
					"%s: cannot keep the old contents while replacing it: %s\n",
					f->target().c_str(), std::strerror(errno));
				undo();
				return false;
			}
		}
		if (!f->commit()) {
			if (!backup.empty())
				unlink(backup.c_str());
			undo();
			return false;
		}
		done.push_back({f, backup});
	}
	for (const step &s : done)
		if (!s.backup.empty())
			unlink(s.backup.c_str());
	return true;
}

} // namespace

std::thread side_thread(std::function<void()> work)
{
	// A new thread starts with the mask of the thread that made it: it
	// never has a moment with the signals open.
	std::thread thread;
	with_signals_blocked([&] { thread = std::thread(std::move(work)); });
	return thread;
}

bool commit_together(std::initializer_list<staged_file *> files)
{
	return commit_together(std::span<staged_file *const>(files.begin(), files.size()));
}

bool commit_together(std::span<staged_file *const> files)
{
	// An interruption half-way would leave some targets replaced: the
	// cleaning signals wait until the renames are done or undone.
	bool ok = false;
	with_signals_blocked([&] { ok = commit_in_turn(files); });
	return ok;
}

} // namespace bw::tool
