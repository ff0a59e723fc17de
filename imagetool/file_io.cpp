#include "file_io.h"
#include "args.h"

#include "imagelib.h"

#include <libfdt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace bw::tool {

mapped_file::mapped_file(mapped_file &&other) noexcept
	: addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)),
	  fd_(std::exchange(other.fd_, -1))
{
}

mapped_file &mapped_file::operator=(mapped_file &&other) noexcept
{
	if (this != &other) {
		this->~mapped_file();
		addr_ = std::exchange(other.addr_, nullptr);
		size_ = std::exchange(other.size_, 0);
		fd_ = std::exchange(other.fd_, -1);
	}
	return *this;
}

mapped_file::~mapped_file()
{
	if (addr_)
		munmap(addr_, size_);
	if (fd_ >= 0)
		close(fd_);
}

bool mapped_file::open(const std::string &path, std::string &error)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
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
			      return pwrite(fd, p, std::min(n, write_piece), at);
		      });
}

void writeback::wrote(uint64_t end, bool last)
{
	constexpr uint64_t stretch = 8 << 20;
	if (end > sent_ && (end - sent_ >= stretch || last)) {
		sync_file_range(fd_, off64_t(sent_), off64_t(end - sent_), SYNC_FILE_RANGE_WRITE);
		sent_ = end;
	}
}

bool copy_range(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t size)
{
	auto in = off64_t(from_offset), out = off64_t(to_offset);
	bool in_kernel = true;
	std::vector<uint8_t> buffer;
	while (size > 0) {
		const size_t want = size_t(std::min<uint64_t>(size, 1u << 30));
		ssize_t n;
		if (in_kernel) {
			n = copy_file_range(from, &in, to, &out, want, 0);
			if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
				      errno == EOPNOTSUPP || errno == EBADF)) {
				// Not between these two files: copy through memory.
				in_kernel = false;
				continue;
			}
		} else {
			if (buffer.empty())
				buffer.resize(write_piece);
			n = pread(from, buffer.data(), std::min(want, buffer.size()), in);
			if (n > 0 && !write_all_at(to, buffer.data(), size_t(n), uint64_t(out)))
				return false;
			if (n > 0) {
				in += n;
				out += n;
			}
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0)
			errno = EIO; // the source ended early: it changed under us
		if (n <= 0)
			return false;
		size -= uint64_t(n);
	}
	return true;
}

} // namespace bw::tool
