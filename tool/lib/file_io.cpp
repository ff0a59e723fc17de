// SPDX-License-Identifier: BSD-2-Clause
#include "file_io.h"
#include "args.h"

#include "imagelib.h"

#include <libfdt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bw::tool {
namespace {

// Inputs that shrink while they are read.
//
// A read of a mapped page past the new end of its file raises SIGBUS. The
// handler below finds the mapping by the faulting address, names its file
// and ends the command with exit status 2, after removing the staged
// outputs through the hook that staged_file sets. Why a handler that ends
// the command rather than one that jumps back to the reader (sigsetjmp /
// siglongjmp around each read): the mappings are read all over, by the
// tree library, by OpenSSL as it hashes, by the decompressors, on side
// threads, and none of those can be abandoned half-way and carried on from;
// and every command answers a shrunk input alike, with exit status 2 naming
// the file, so the handler can give that answer itself. It needs only
// async-signal-safe calls (write, unlink in the hook, _exit) and guards
// every read wherever it happens without the callers knowing. A SIGBUS at
// any other address keeps its old meaning: the previous action is put back
// and the fault comes again. Reading every input into memory instead would
// cost a copy of each FIT, which the mappings are there to avoid.
//
// The slots are claimed and filled by the threads that map files (the
// start address is published last); the handler, on whatever thread
// faulted, only reads them. A slot is freed before its pages are unmapped.
constexpr int max_watched = 32;
constexpr uintptr_t slot_claimed = 1; // being filled: matches no address

struct watched_region {
	std::atomic<uintptr_t> start{0}; // 0: free
	size_t size = 0;
	char path[PATH_MAX] = {};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "read in a signal handler");

watched_region watched[max_watched];
std::atomic<void (*)()> shrank_hook{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free, "read in a signal handler");
struct sigaction previous_sigbus;

void write_stderr(const char *text)
{
	size_t left = std::strlen(text);
	while (left > 0) {
		const ssize_t n = write(STDERR_FILENO, text, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		text += n;
		left -= size_t(n);
	}
}

// Ends the command over an input that shrank. Async-signal-safe.
[[noreturn]] void input_shrank(const char *path)
{
	write_stderr("bootwright: ");
	write_stderr(path);
	write_stderr(": the file shrank while it was read\n");
	if (void (*hook)() = shrank_hook.load())
		hook();
	_exit(exit_usage);
}

// The watched region holding any of the `size` bytes at `addr`, or null.
const watched_region *region_of(uintptr_t addr, size_t size)
{
	for (const watched_region &r : watched) {
		const uintptr_t start = r.start.load(std::memory_order_acquire);
		if (start > slot_claimed && addr < start + r.size && start < addr + size)
			return &r;
	}
	return nullptr;
}

void on_sigbus(int sig, siginfo_t *info, void *)
{
	// Only a fault has an address (si_code > 0: from the kernel).
	const bool fault = info->si_code > 0;
	if (fault)
		if (const watched_region *r =
			    region_of(reinterpret_cast<uintptr_t>(info->si_addr), 1))
			input_shrank(r->path);
	// Not an input's page: the fault comes again under the previous action,
	// and a signal sent by someone is sent again.
	sigaction(sig, &previous_sigbus, nullptr);
	if (!fault)
		raise(sig);
}

// Watches the `size` bytes at `addr`, mapped from `path`: the slot, or -1
// when all are taken (the region then is read unguarded).
int watch_region(const void *addr, size_t size, const std::string &path)
{
	static std::once_flag installed;
	std::call_once(installed, [] {
		struct sigaction sa {};
		sa.sa_sigaction = on_sigbus;
		sa.sa_flags = SA_SIGINFO;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGBUS, &sa, &previous_sigbus);
	});
	for (int i = 0; i < max_watched; i++) {
		uintptr_t expected = 0;
		if (!watched[i].start.compare_exchange_strong(expected, slot_claimed))
			continue;
		watched[i].size = size;
		const size_t n = std::min(path.size(), sizeof(watched[i].path) - 1);
		std::memcpy(watched[i].path, path.data(), n);
		watched[i].path[n] = '\0';
		watched[i].start.store(reinterpret_cast<uintptr_t>(addr),
				       std::memory_order_release);
		return i;
	}
	return -1;
}

void unwatch_region(int slot)
{
	if (slot >= 0)
		watched[slot].start.store(0, std::memory_order_release);
}

// A write whose source bytes lie on a mapped page that its file no longer
// has fails with EFAULT instead of raising SIGBUS: the same end.
void check_write_source(const void *data, size_t size)
{
	if (errno != EFAULT)
		return;
	if (const watched_region *r = region_of(reinterpret_cast<uintptr_t>(data), size)) {
		std::fflush(stdout);
		input_shrank(r->path);
	}
}

} // namespace

void on_input_shrank(void (*fn)())
{
	shrank_hook.store(fn);
}

mapped_file::mapped_file(mapped_file &&other) noexcept
	: addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)),
	  fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
	  watch_(std::exchange(other.watch_, -1))
{
}

mapped_file &mapped_file::operator=(mapped_file &&other) noexcept
{
	if (this != &other) {
		this->~mapped_file();
		addr_ = std::exchange(other.addr_, nullptr);
		size_ = std::exchange(other.size_, 0);
		fd_ = std::exchange(other.fd_, -1);
		path_ = std::move(other.path_);
		watch_ = std::exchange(other.watch_, -1);
	}
	return *this;
}

mapped_file::~mapped_file()
{
	unwatch_region(watch_);
	if (addr_)
		munmap(addr_, size_);
	if (fd_ >= 0)
		close(fd_);
}

namespace {

// Standard input is read once: a second file named "-" would find it
// drained.
std::atomic<bool> stdin_taken{false};

int claim_stdin(std::string &error)
{
	if (stdin_taken.exchange(true)) {
		error = "standard input can be read only once";
		return -1;
	}
	const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
	if (fd < 0)
		error = std::strerror(errno);
	return fd;
}

// Standard input as a file that can be mapped: the file behind it when it
// is a regular file read from its start, else a copy of everything it
// gives (a pipe, a terminal) in an anonymous file.
int open_stdin(std::string &error)
{
	const int in = claim_stdin(error);
	if (in < 0)
		return -1;
	struct stat st;
	if (fstat(in, &st) == 0 && S_ISREG(st.st_mode) && lseek(in, 0, SEEK_CUR) == 0)
		return in;
	const int fd = anonymous_file();
	if (fd < 0) {
		error = std::strerror(errno);
		close(in);
		return -1;
	}
	std::vector<uint8_t> piece(1 << 20);
	for (;;) {
		const ssize_t n = read(in, piece.data(), piece.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0) {
			close(in);
			return fd;
		}
		if (n < 0 || !write_all(fd, piece.data(), size_t(n))) {
			error = std::strerror(errno);
			close(fd);
			close(in);
			return -1;
		}
	}
}

} // namespace

int open_input(const std::string &path, std::string &error)
{
	if (path == "-")
		return claim_stdin(error);
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		error = std::strerror(errno);
	return fd;
}

int anonymous_file()
{
	const char *dir = std::getenv("TMPDIR");
	int fd = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd < 0)
		fd = memfd_create("bootwright", MFD_CLOEXEC);
	return fd;
}

bool mapped_file::open(const std::string &path, std::string &error)
{
	const int fd = path == "-" ? open_stdin(error) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		if (path != "-")
			error = std::strerror(errno);
		return false;
	}
	struct stat st;
	bool ok = false;
	if (fstat(fd, &st) != 0) {
		error = std::strerror(errno);
	} else if (!S_ISREG(st.st_mode)) {
		error = "not a regular file";
	} else if (st.st_size == 0) {
		error = "file is empty";
	} else {
		void *addr = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
		if (addr == MAP_FAILED) {
			error = std::strerror(errno);
		} else {
			*this = mapped_file();
			addr_ = addr;
			size_ = size_t(st.st_size);
			fd_ = fd;
			path_ = path;
			watch_ = watch_region(addr, size_, path);
			return true;
		}
	}
	close(fd);
	return ok;
}

bool open_tree_file(const std::string &path, mapped_file &file)
{
	std::string error;
	if (!file.open(path, error)) {
		complain("%s: %s\n", path.c_str(), error.c_str());
		return false;
	}
	if (file.size() < sizeof(struct fdt_header)) {
		complain("%s: not a device tree (too short)\n", path.c_str());
		return false;
	}
	const int err = fdt_check_header(file.data());
	if (err) {
		complain("%s: not a device tree (%s)\n", path.c_str(), fdt_strerror(err));
		return false;
	}
	if (fdt_totalsize(file.data()) > file.size()) {
		complain("%s: device tree is truncated (header says %u bytes, file has %zu)\n",
			 path.c_str(), fdt_totalsize(file.data()), file.size());
		return false;
	}
	// Walk the whole structure once so that no command meets a damaged
	// tree half-way through its work; the walk is guarded against the
	// trees that lead the tree library itself astray.
	char why[512];
	if (fit_check_tree(file.data(), file.size(), why, sizeof(why))) {
		complain("%s: refused device tree (%s)\n", path.c_str(), why);
		return false;
	}
	return true;
}

int open_fit_with_keys(const std::string &keys_path, mapped_file &keys, const std::string &fit_path,
		       mapped_file &fit)
{
	if (!open_tree_file(keys_path, keys) || !open_tree_file(fit_path, fit))
		return -1;
	const int images = fdt_path_offset(fit.data(), "/images");
	if (images < 0)
		complain("%s: not a FIT (no /images node)\n", fit_path.c_str());
	return images < 0 ? -1 : images;
}

bool open_tree_copy(const void *source, uint64_t room, std::vector<uint8_t> &tree)
{
	const uint64_t size = (source ? fdt_totalsize(source) : 256) + room;
	if (size > INT32_MAX)
		return false;
	tree.assign(size_t(size), 0);
	return source ? fdt_open_into(source, tree.data(), int(size)) == 0
		      : fdt_create_empty_tree(tree.data(), int(size)) == 0;
}

namespace {

uint64_t round_up(uint64_t n, uint64_t to)
{
	return (n + to - 1) / to * to;
}

// Whether the tree library can write into `fdt` where it lies: what
// fdt_open_into would leave as it is, so that opening it copies nothing.
bool writable_in_place(const void *fdt)
{
	const int reserved = fdt_num_mem_rsv(fdt);
	if (fdt_version(fdt) != 17 || reserved < 0)
		return false;
	const uint64_t rsv_end = uint64_t(fdt_off_mem_rsvmap(fdt)) + uint64_t(reserved + 1) * 16;
	return fdt_off_mem_rsvmap(fdt) >= 40 && fdt_off_mem_rsvmap(fdt) % 8 == 0 &&
	       rsv_end <= fdt_off_dt_struct(fdt) &&
	       uint64_t(fdt_off_dt_struct(fdt)) + fdt_size_dt_struct(fdt) <=
		       fdt_off_dt_strings(fdt) &&
	       uint64_t(fdt_off_dt_strings(fdt)) + fdt_size_dt_strings(fdt) <= fdt_totalsize(fdt);
}

} // namespace

tree_buffer::~tree_buffer()
{
	release();
}

void tree_buffer::release()
{
	unwatch_region(std::exchange(watch_, -1));
	if (addr_)
		munmap(addr_, size_);
	if (page_map_ >= 0)
		close(page_map_);
	addr_ = nullptr;
	size_ = 0;
	file_pages_ = 0;
	page_map_ = -1;
}

bool tree_buffer::open(const mapped_file &source, uint64_t room)
{
	release();
	const void *fdt = source.data();
	const uint64_t total = fdt_totalsize(fdt);
	const uint64_t size = total + room;
	if (size > INT32_MAX)
		return false;
	const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
	size_ = size_t(round_up(size, page));
	void *base =
		mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (base == MAP_FAILED) {
		size_ = 0;
		return false;
	}
	addr_ = base;
	if (!writable_in_place(fdt))
		return fdt_open_into(fdt, base, int(size)) == 0;
	// The tree's own pages over the start of the room; the file's bytes
	// after the tree on its last page are cleared like the rest.
	const uint64_t mapped = round_up(total, page);
	if (mmap(base, size_t(mapped), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, source.fd(),
		 0) == MAP_FAILED)
		return false;
	file_pages_ = mapped;
	watch_ = watch_region(base, size_t(mapped), source.path());
	std::memset(static_cast<uint8_t *>(base) + total, 0, size_t(mapped - total));
	fdt_set_totalsize(base, uint32_t(size));
	return true;
}

bool tree_buffer::unwritten(uint64_t offset, uint64_t size)
{
	const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
	if (size == 0 || offset + size > file_pages_)
		return false;
	// The kernel's page map says of each page whether it is present and
	// whether it is a page of a file: a page of our private file mapping
	// that was written has become an anonymous copy; one never touched is
	// not present and reads as the file.
	if (page_map_ < 0)
		page_map_ = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
	if (page_map_ < 0)
		return false;
	constexpr uint64_t present = 1ull << 63, swapped = 1ull << 62, file_page = 1ull << 61;
	const uint64_t first = (reinterpret_cast<uintptr_t>(addr_) + offset) / page;
	const uint64_t last = (reinterpret_cast<uintptr_t>(addr_) + offset + size - 1) / page;
	uint64_t entries[64];
	for (uint64_t at = first; at <= last;) {
		const size_t n = size_t(std::min<uint64_t>(last - at + 1, 64));
		const ssize_t got = pread(page_map_, entries, n * 8, off_t(at * 8));
		if (got != ssize_t(n * 8))
			return false;
		for (size_t i = 0; i < n; i++)
			if ((entries[i] & swapped) ||
			    ((entries[i] & present) && !(entries[i] & file_page)))
				return false;
		at += n;
	}
	return true;
}

namespace {

// Whether two paths name one existing file (through links or not).
bool same_file(const std::string &a, const std::string &b)
{
	// "-" is a stream: standard input is refused a second reading when it
	// is opened, and standard output is never a file read here.
	if (a == "-" || b == "-")
		return false;
	struct stat sa, sb;
	return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
	       sa.st_ino == sb.st_ino;
}

} // namespace

bool distinct_files(std::initializer_list<std::pair<const char *, std::string>> paths)
{
	for (auto a = paths.begin(); a != paths.end(); ++a) {
		for (auto b = a + 1; b != paths.end(); ++b) {
			if (a->second.empty() || b->second.empty() ||
			    !same_file(a->second, b->second))
				continue;
			complain("%s: the %s and the %s are one file\n", b->second.c_str(),
				 a->first, b->first);
			return false;
		}
	}
	return true;
}

// Writes larger than this are split: one write of tens of megabytes is
// several times slower than the same bytes in pieces of this size.
constexpr size_t write_piece = 1 << 20;

bool write_all(int fd, const void *data, size_t size)
{
	const auto *p = static_cast<const uint8_t *>(data);
	while (size > 0) {
		const ssize_t n = write(fd, p, std::min(size, write_piece));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			check_write_source(p, size);
		if (n <= 0)
			return false;
		p += n;
		size -= size_t(n);
	}
	return true;
}

namespace {

// Repeats `io` (a pread or a pwrite of at most `size` bytes at an offset)
// until all `size` bytes went through; one that moves nothing fails with
// `none` in errno.
template <typename byte, typename io_fn>
bool all_at(byte *p, size_t size, uint64_t offset, int none, io_fn io)
{
	while (size > 0) {
		const ssize_t n = io(p, size, off_t(offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0)
			errno = none;
		if (n <= 0)
			return false;
		p += n;
		size -= size_t(n);
		offset += uint64_t(n);
	}
	return true;
}

} // namespace

bool read_all_at(int fd, void *data, size_t size, uint64_t offset)
{
	// A file that ends first changed under us.
	return all_at(static_cast<uint8_t *>(data), size, offset, EIO,
		      [fd](uint8_t *p, size_t n, off_t at) { return pread(fd, p, n, at); });
}

bool write_all_at(int fd, const void *data, size_t size, uint64_t offset)
{
	return all_at(static_cast<const uint8_t *>(data), size, offset, ENOSPC,
		      [fd](const uint8_t *p, size_t n, off_t at) {
			      const ssize_t done = pwrite(fd, p, std::min(n, write_piece), at);
			      if (done < 0)
				      check_write_source(p, n);
			      return done;
		      });
}

} // namespace bw::tool
