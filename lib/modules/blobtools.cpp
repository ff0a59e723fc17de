// SPDX-License-Identifier: BSD-2-Clause
// File helpers shared by the FIT tools.
#include "blobtools.h"
#include "imagelib.h"

#include <libfdt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint8_t fit_image_type = 8;
constexpr size_t copy_chunk = 512;

// Writes all of `len` bytes, going on after a short write.
bool write_all(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		const ssize_t n = write(fd, buf, len);
		if (n < 0) {
			// A signal that interrupts the call before any byte goes out leaves buf and len
			// untouched, so the same range is simply tried again.
			if (errno == EINTR)
				continue;
			return false;
		}
		buf += n;
		len -= size_t(n);
	}
	return true;
}

} // namespace

extern "C" int fit_verify_header(unsigned char *ptr, int image_size, struct tool_params *)
{
	// A negative size is no size; the check reads nothing past the size.
	if (image_size < 0)
		return 1;
	const int ret = fit_check_format(ptr, uint64_t(image_size));
	if (ret == 0)
		return 0;
	// Unit addresses alone do not disqualify the image: it is accepted with a warning, while any
	// other error from the check becomes 1.
	if (ret == -EADDRNOTAVAIL) {
		std::fprintf(stderr, "Image contains unit addresses @, this will break signing\n");
		return 0;
	}
	return 1;
}

extern "C" int fit_check_image_types(uint8_t type)
{
	return type == fit_image_type ? 0 : 1;
}

// On success the caller owns both the returned descriptor and the mapping in *blob_out, and
// file_info->st_size is the length to unmap, growth included. On failure the result is -1 and
// *blob_out is left alone.
extern "C" int mmap_fdt(const char *tool_name, const char *path, uint64_t grow_by, void **blob_out,
			struct stat *file_info, uint8_t unlink_on_error, uint8_t read_only)
{
	int fd = open(path, read_only ? O_RDONLY : O_RDWR);
	// Set before the first jump to err, which uses MAP_FAILED and a negative fd to tell what there
	// is to release.
	void *ptr = MAP_FAILED;
	if (fd < 0) {
		std::fprintf(stderr, "%s: Can't open %s: %s\n", tool_name, path,
			     std::strerror(errno));
		goto err;
	}
	if (fstat(fd, file_info) < 0) {
		std::fprintf(stderr, "%s: Can't stat %s: %s\n", tool_name, path,
			     std::strerror(errno));
		goto err;
	}
	if (grow_by) {
		// The new size serves as file length, mapping length and tree size alike: a 1000-byte file
		// grown by 512 is mapped as 1512 bytes.
		file_info->st_size += off_t(grow_by);
		if (ftruncate(fd, file_info->st_size)) {
			std::fprintf(stderr, "%s: Can't expand %s: %s\n", tool_name, path,
				     std::strerror(errno));
			goto err;
		}
	}
	// The test after mmap also looks at errno, so a value left by an earlier call would make a
	// good mapping look failed.
	errno = 0;
	ptr = mmap(nullptr, size_t(file_info->st_size),
		   read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (ptr == MAP_FAILED || errno != 0) {
		std::fprintf(stderr, "%s: Can't read %s: %s\n", tool_name, path,
			     std::strerror(errno));
		goto err;
	}
	// A file shorter than a tree header must not be read as one.
	if (size_t(file_info->st_size) < sizeof(struct fdt_header) || fdt_check_header(ptr) ||
	    fdt_totalsize(ptr) > uint64_t(file_info->st_size)) {
		std::fprintf(stderr, "%s: Invalid FIT blob\n", tool_name);
		goto err;
	}
	if (grow_by) {
		// Lengthening the file does not change the size in the tree's header; reopening the tree
		// in place raises it, which turns the added bytes into free space for new nodes and
		// properties.
		const int ret = fdt_open_into(ptr, ptr, int(file_info->st_size));
		if (ret) {
			std::fprintf(stderr, "%s: Cannot expand FDT: %s\n", tool_name,
				     fdt_strerror(ret));
			goto err;
		}
	}
	*blob_out = ptr;
	return fd;

err:
	if (ptr != MAP_FAILED)
		munmap(ptr, size_t(file_info->st_size));
	if (fd >= 0)
		close(fd);
	// Reached from every failure above, a failed open included.
	if (unlink_on_error)
		unlink(path);
	return -1;
}

extern "C" int copyfile(const char *src, const char *dst)
{
	const int fd_src = open(src, O_RDONLY);
	if (fd_src < 0) {
		std::printf("Can't open file %s (%s)\n", src, std::strerror(errno));
		return -1;
	}
	const int fd_dst = open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);
	if (fd_dst < 0) {
		std::printf("Can't open file %s (%s)\n", dst, std::strerror(errno));
		close(fd_src);
		return -1;
	}
	char *buf = static_cast<char *>(std::calloc(1, copy_chunk));
	// Stays -1 until end of file is reached, so each early jump to out reports failure; what was
	// already written to dst remains.
	int ret = -1;
	if (!buf) {
		std::printf("Can't allocate buffer to copy file\n");
		goto out;
	}
	for (;;) {
		// A regular file of 1300 bytes comes as 512, 512 and 276 bytes, then 0 ends the loop.
		const ssize_t size = read(fd_src, buf, copy_chunk);
		if (size < 0) {
			if (errno == EINTR)
				continue;
			std::printf("Can't read file %s\n", src);
			goto out;
		}
		if (size == 0)
			break;
		if (!write_all(fd_dst, buf, size_t(size))) {
			std::printf("Can't write file %s\n", dst);
			goto out;
		}
	}
	ret = 0;
out:
	std::free(buf);
	close(fd_dst);
	close(fd_src);
	return ret;
}

extern "C" void summary_show(const signing_summary *summary, const char *sig_file,
			     const char *key_file)
{
	if (!summary->signature_written)
		return;
	std::printf("Signature written to '%s', node '%s'\n", sig_file, summary->signature_node);
	if (key_file)
		std::printf("Public key written to '%s', node '%s'\n", key_file,
			    summary->public_key_node);
}
