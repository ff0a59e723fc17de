/* Faults on demand for the tool's output paths, preloaded into the command
 * by the fault tests. Only files being staged (names holding ".tmp-") are
 * touched, so reading inputs goes on as usual. Controlled by the
 * environment:
 *   BW_FAULT_SPACE=N     writes to staged files fail with ENOSPC once N bytes went
 *   BW_FAULT_FSYNC=K     the K-th fsync or fdatasync fails with EIO
 *   BW_FAULT_RENAME=K    the K-th rename fails with EIO
 *   BW_FAULT_CREATE=E    creating a staged file fails with errno E
 *   BW_FAULT_SIGNAL=K:S  the K-th write to a staged file raises signal S first */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long env_long(const char *name, long fallback)
{
	const char *v = getenv(name);
	return v ? strtol(v, NULL, 10) : fallback;
}

static int is_staged(int fd)
{
	char link[64], path[4096];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	const ssize_t n = readlink(link, path, sizeof(path) - 1);
	if (n <= 0)
		return 0;
	path[n] = '\0';
	return strstr(path, ".tmp-") != NULL;
}

static long written, writes, fsyncs, renames;

ssize_t write(int fd, const void *buf, size_t count)
{
	static ssize_t (*real)(int, const void *, size_t);
	if (!real)
		real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	if (!is_staged(fd))
		return real(fd, buf, count);
	writes++;
	const char *sig = getenv("BW_FAULT_SIGNAL");
	if (sig && strtol(sig, NULL, 10) == writes)
		raise((int)strtol(strchr(sig, ':') + 1, NULL, 10));
	const long space = env_long("BW_FAULT_SPACE", -1);
	if (space >= 0) {
		if (written >= space) {
			errno = ENOSPC;
			return -1;
		}
		if ((long)count > space - written)
			count = (size_t)(space - written);
	}
	const ssize_t n = real(fd, buf, count);
	if (n > 0)
		written += n;
	return n;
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
