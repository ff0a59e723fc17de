#include "file_io.h"
#include "args.h"

#include "imagelib.h"

#include <libfdt.h>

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
	: addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

mapped_file &mapped_file::operator=(mapped_file &&other) noexcept
{
	if (this != &other) {
		this->~mapped_file();
		addr_ = std::exchange(other.addr_, nullptr);
		size_ = std::exchange(other.size_, 0);
	}
	return *this;
}

mapped_file::~mapped_file()
{
	if (addr_)
		munmap(addr_, size_);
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
			ok = true;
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
	const int full = fdt_check_sound(file.data(), file.size());
	if (full) {
		complain("%s: damaged device tree (%s)\n", path.c_str(), fdt_strerror(full));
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

bool write_all(int fd, const void *data, size_t size)
{
	const auto *p = static_cast<const uint8_t *>(data);
	while (size > 0) {
		const ssize_t n = write(fd, p, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		size -= size_t(n);
	}
	return true;
}

} // namespace bw::tool
