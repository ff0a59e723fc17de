/* SPDX-License-Identifier: BSD-2-Clause */
/* Faults on demand for the tool's output paths, preloaded into the command
 * by the fault tests. Only files being staged (names holding ".tmp-") are
 * touched, so reading inputs goes on as usual, but for the one input that
 * BW_FAULT_SHRINK names. Controlled by the environment:
 *   BW_FAULT_SPACE=N     writes (and copies) to staged files fail with ENOSPC once N
 *                        bytes went
 *   BW_FAULT_FSYNC=K     the K-th fsync or fdatasync fails with EIO
 *   BW_FAULT_RENAME=K    the K-th rename fails with EIO
 *   BW_FAULT_CREATE=E    creating a staged file fails with errno E
 *   BW_FAULT_SIGNAL=K:S  the K-th write or copy to a staged file raises signal S
 *                        first
 *   BW_FAULT_SHRINK=NAME:N  the file named NAME (the last part of its path) is cut
 *                        to N bytes right after the command first maps it, as a
 *                        copy still in progress would leave it mapped, or right
 *                        before it first reads it (a command that streams it)
 *   BW_FAULT_NO_FAST_IO=1  copy_file_range and sync_file_range abort the command:
 *                        the plain I/O paths must not reach them */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

static long env_long(const char *name, long fallback)
{
	const char *v = getenv(name);
	return v ? strtol(v, NULL, 10) : fallback;
}

/* The path of the open file `fd` into `path`; 0 when it cannot be told. */
static int path_of(int fd, char *path, size_t size)
{
	char link[64];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	const ssize_t n = readlink(link, path, size - 1);
	if (n <= 0)
		return 0;
	path[n] = '\0';
	return 1;
}

static int is_staged(int fd)
{
	char path[4096];
	return path_of(fd, path, sizeof(path)) && strstr(path, ".tmp-") != NULL;
}

static long written, writes, fsyncs, renames;

/* How many of `count` bytes a write to the staged file `fd` may take, or -1
 * with errno set when it must fail. */
static long staged_room(int fd, size_t count)
{
	if (!is_staged(fd))
		return (long)count;
	writes++;
	const char *sig = getenv("BW_FAULT_SIGNAL");
	if (sig && strtol(sig, NULL, 10) == writes)
		/* To the process, as a signal from outside comes. */
		kill(getpid(), (int)strtol(strchr(sig, ':') + 1, NULL, 10));
	const long space = env_long("BW_FAULT_SPACE", -1);
	if (space >= 0) {
		if (written >= space) {
			errno = ENOSPC;
			return -1;
		}
		if ((long)count > space - written)
			count = (size_t)(space - written);
	}
	return (long)count;
}

static ssize_t count_written(int fd, ssize_t n)
{
	if (n > 0 && is_staged(fd))
		written += n;
	return n;
}

ssize_t write(int fd, const void *buf, size_t count)
{
	static ssize_t (*real)(int, const void *, size_t);
	if (!real)
		real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	const long room = staged_room(fd, count);
	return room < 0 ? -1 : count_written(fd, real(fd, buf, (size_t)room));
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	static ssize_t (*real)(int, const void *, size_t, off_t);
	if (!real)
		real = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
	const long room = staged_room(fd, count);
	return room < 0 ? -1 : count_written(fd, real(fd, buf, (size_t)room, offset));
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset)
{
	return pwrite(fd, buf, count, offset);
}

static void refuse_fast_io(void)
{
	if (env_long("BW_FAULT_NO_FAST_IO", 0))
		abort();
}

/* Copies made in the kernel fill the disk like writes do. */
ssize_t copy_file_range(int in, off_t *in_off, int out, off_t *out_off, size_t count,
			unsigned flags)
{
	static ssize_t (*real)(int, off_t *, int, off_t *, size_t, unsigned);
	refuse_fast_io();
	if (!real)
		real = (ssize_t(*)(int, off_t *, int, off_t *, size_t, unsigned))dlsym(
			RTLD_NEXT, "copy_file_range");
	const long room = staged_room(out, count);
	return room < 0 ? -1
			: count_written(out, real(in, in_off, out, out_off, (size_t)room, flags));
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags)
{
	static int (*real)(int, off64_t, off64_t, unsigned int);
	if (!real)
		real = (int (*)(int, off64_t, off64_t, unsigned int))dlsym(RTLD_NEXT,
									   "sync_file_range");
	refuse_fast_io();
	return real(fd, offset, nbytes, flags);
}

/* fsync and fdatasync count as one: either makes a staged file durable. */
static int sync_or_fail(const char *name, int fd)
{
	int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
	if (++fsyncs == env_long("BW_FAULT_FSYNC", 0)) {
		errno = EIO;
		return -1;
	}
	return real(fd);
}

int fsync(int fd)
{
	return sync_or_fail("fsync", fd);
}

int fdatasync(int fd)
{
	return sync_or_fail("fdatasync", fd);
}

int rename(const char *from, const char *to)
{
	static int (*real)(const char *, const char *);
	if (!real)
		real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
	if (++renames == env_long("BW_FAULT_RENAME", 0)) {
		errno = EIO;
		return -1;
	}
	return real(from, to);
}

int mkostemp(char *tmpl, int flags)
{
	static int (*real)(char *, int);
	if (!real)
		real = (int (*)(char *, int))dlsym(RTLD_NEXT, "mkostemp");
	const long err = env_long("BW_FAULT_CREATE", 0);
	if (err) {
		errno = (int)err;
		return -1;
	}
	return real(tmpl, flags);
}

/* After the first mapping of the file that BW_FAULT_SHRINK names, or before
 * its first read, the file is cut short: its pages past the new end are gone
 * from the mapping, and reading it ends early. */
static void shrink_after_map(int fd)
{
	static int done;
	const char *spec = getenv("BW_FAULT_SHRINK");
	const char *colon = spec ? strrchr(spec, ':') : NULL;
	char path[4096];
	if (done || !colon || fd < 0 || !path_of(fd, path, sizeof(path)))
		return;
	const char *base = strrchr(path, '/');
	base = base ? base + 1 : path;
	if (strlen(base) != (size_t)(colon - spec) || strncmp(base, spec, (size_t)(colon - spec)))
		return;
	done = 1;
	if (truncate(path, (off_t)strtol(colon + 1, NULL, 10)) != 0)
		perror("fault shim: truncate");
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset)
{
	static void *(*real)(void *, size_t, int, int, int, off_t);
	if (!real)
		real = (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
	void *p = real(addr, len, prot, flags, fd, offset);
	if (p != MAP_FAILED && !(flags & MAP_ANONYMOUS))
		shrink_after_map(fd);
	return p;
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t offset)
{
	return mmap(addr, len, prot, flags, fd, offset);
}

ssize_t read(int fd, void *buf, size_t count)
{
	static ssize_t (*real)(int, void *, size_t);
	if (!real)
		real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
	shrink_after_map(fd);
	return real(fd, buf, count);
}
