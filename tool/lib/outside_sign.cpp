// SPDX-License-Identifier: BSD-2-Clause
#include "outside_sign.h"
#include "hex_text.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bw::tool {
namespace {

// A signature is at most 512 bytes (RSA-4096); a command that writes much
// more is not writing one.
constexpr size_t max_output = 64 * 1024;

// Both ends of a pipe. An end is set to -1 once closed, so closing it early and again in the
// destructor cannot hit a descriptor number that was reused since.
struct fd_pair {
	int fd[2] = {-1, -1};
	~fd_pair()
	{
		close_end(0);
		close_end(1);
	}
	void close_end(int i)
	{
		if (fd[i] >= 0)
			close(fd[i]);
		fd[i] = -1;
	}
};

// Writing to a command that stopped reading must fail with EPIPE rather
// than end the process: SIGPIPE is ignored while it runs.
class sigpipe_ignored {
public:
	sigpipe_ignored()
	{
		struct sigaction ignore {};
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		// The action is set for the whole process, so the old one is kept for the destructor to
		// restore.
		sigaction(SIGPIPE, &ignore, &old_);
	}
	~sigpipe_ignored()
	{
		sigaction(SIGPIPE, &old_, nullptr);
	}
	sigpipe_ignored(const sigpipe_ignored &) = delete;
	sigpipe_ignored &operator=(const sigpipe_ignored &) = delete;

private:
	struct sigaction old_ {};
};

// Feeds the regions to `in` while reading `out` to its end, so that neither
// side waits on a full pipe.
bool exchange(int &in, int out, const data_region *regions, int count, std::vector<uint8_t> &got,
	      std::string &error)
{
	// `region` and `done` mark the next byte to send. Empty regions are skipped here and below: a
	// write of no bytes returns 0, which would never move the position on.
	int region = 0;
	size_t done = 0;
	while (region < count && regions[region].size <= 0)
		region++;
	// With nothing to send, the command must still see the end of its input. `in` refers to the
	// caller's descriptor, so setting it to -1 also keeps the caller from closing it twice.
	if (region == count) {
		close(in);
		in = -1;
	}
	uint8_t buf[4096];
	for (;;) {
		pollfd fds[2] = {{out, POLLIN, 0}, {in, POLLOUT, 0}};
		// Once the input is closed, only the output is waited for, without a time limit.
		const int n = poll(fds, in >= 0 ? 2 : 1, -1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			error = std::string("cannot wait for the signer: ") + std::strerror(errno);
			return false;
		}
		// An error or hang-up also leads to the write, whose failure then closes the input below.
		if (in >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
			const auto *p = static_cast<const uint8_t *>(regions[region].data) + done;
			const ssize_t w = write(in, p, size_t(regions[region].size) - done);
			if (w < 0 && errno != EAGAIN && errno != EINTR) {
				// It stopped reading: what it wrote decides.
				close(in);
				in = -1;
			} else if (w > 0) {
				// A write may take only part of a region: if 4096 of 10000 bytes go, the next one
				// offers the remaining 5904.
				done += size_t(w);
				if (done == size_t(regions[region].size)) {
					done = 0;
					do
						region++;
					while (region < count && regions[region].size <= 0);
				}
				if (region == count) {
					// Closing marks the end of the input, which a command that reads everything
					// first is waiting for.
					close(in);
					in = -1;
				}
			}
		}
		if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
			const ssize_t r = read(out, buf, sizeof(buf));
			if (r < 0 && errno != EAGAIN && errno != EINTR) {
				error = std::string("cannot read the signer's output: ") +
					std::strerror(errno);
				return false;
			}
			// The end of the output ends the exchange even if input is left unsent; the exit
			// status then decides in run_signer.
			if (r == 0)
				return true;
			if (r > 0) {
				// Checked before appending: exactly 65536 bytes pass, one more fails.
				if (got.size() + size_t(r) > max_output) {
					error = "the signer wrote more than 64 KiB";
					return false;
				}
				got.insert(got.end(), buf, buf + r);
			}
		}
	}
}

} // namespace

bool run_signer(const std::string &command, const char *algo, const char *key_name,
		const char *padding, const data_region *regions, int count,
		std::vector<uint8_t> &out, std::string &error)
{
	out.clear();
	fd_pair to, from;
	// Close-on-exec keeps these four descriptors out of the command; were it to inherit the
	// writing end of its own input, it would never see that input end. The copies that dup2 makes
	// as 0 and 1 stay open.
	if (pipe2(to.fd, O_CLOEXEC) || pipe2(from.fd, O_CLOEXEC)) {
		error = std::string("cannot make a pipe: ") + std::strerror(errno);
		return false;
	}
	// The command line is the user's own and may hold arguments; what
	// comes from the FIT follows it as "$@", which the shell never reads
	// as its own text.
	std::string script = command + " \"$@\"";
	// After -c, "sh" becomes $0, so the algorithm is $1, the key name $2 and the padding $3. A
	// null key name is passed as an empty argument so that the padding keeps its place.
	std::string argv_s[] = {"/bin/sh", "-c", script, "sh", algo, key_name ? key_name : "",
				padding};
	// These point into argv_s, which must stay alive and unchanged until the spawn.
	std::vector<char *> argv;
	for (std::string &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, to.fd[0], 0);
	posix_spawn_file_actions_adddup2(&actions, from.fd[1], 1);
	sigpipe_ignored quiet_pipe;
	pid_t pid = -1;
	const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	// posix_spawn returns the error number itself, hence no errno here.
	if (spawned) {
		error = std::string("cannot run /bin/sh: ") + std::strerror(spawned);
		return false;
	}
	// This process must drop its copies of the command's ends: while it held the output's writing
	// end, reading would never reach the end.
	to.close_end(0);
	from.close_end(1);
	// A blocking write of a large region could wait for a command that is itself waiting for its
	// output to be read.
	fcntl(to.fd[1], F_SETFL, O_NONBLOCK);
	const bool exchanged = exchange(to.fd[1], from.fd[0], regions, count, out, error);
	// Both ends go before the wait, so that after a failed exchange the command is not left
	// waiting on a pipe that nobody serves.
	to.close_end(1);
	from.close_end(0);
	int status = 0;
	// The command is reaped even when the exchange failed; that failure's reason is already in
	// `error` and is reported ahead of the status.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (!exchanged)
		return false;
	if (WIFSIGNALED(status)) {
		error = "the signer was ended by signal " + std::to_string(WTERMSIG(status));
		return false;
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		error = "the signer exited with status " + std::to_string(WEXITSTATUS(status));
		return false;
	}
	return true;
}

bool fit_signature_form(const char *algo, const std::vector<uint8_t> &bytes,
			std::vector<uint8_t> &out, std::string &error)
{
	const sig_method *row = image_get_crypto_algo(algo);
	if (!row) {
		error = std::string("unsupported algorithm '") + algo + "'";
		return false;
	}
	const bool ecdsa = std::strncmp(row->name, "ecdsa", 5) == 0;
	if (!ecdsa) {
		out = bytes;
		return true;
	}
	// The bytes in each of r and s: a key_len of 32 gives a stored signature of 64.
	const size_t half = size_t(row->key_len);
	// DER as openssl writes it, taken only when it is all of the bytes.
	const unsigned char *p = bytes.data();
	ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(bytes.size()));
	// Parsing moves `p` past what it used. Bytes left over mean the input is not plain DER, and it
	// is then judged by its length as r and s.
	if (sig && p == bytes.data() + bytes.size()) {
		const BIGNUM *r = nullptr, *s = nullptr;
		ECDSA_SIG_get0(sig, &r, &s);
		out.assign(2 * half, 0);
		// DER drops leading zeros, so a 31-byte r gets one zero in front when `half` is 32. A
		// number longer than `half` gives -1. Both numbers belong to `sig`, which is freed only
		// afterwards.
		const bool fits = BN_bn2binpad(r, out.data(), int(half)) >= 0 &&
				  BN_bn2binpad(s, out.data() + half, int(half)) >= 0;
		ECDSA_SIG_free(sig);
		if (!fits)
			error = "a DER signature whose numbers do not fit the curve";
		return fits;
	}
	ECDSA_SIG_free(sig);
	if (bytes.size() == 2 * half) {
		out = bytes;
		return true;
	}
	error = "neither a DER ECDSA signature nor r and s of " + std::to_string(half) +
		" bytes each (" + std::to_string(bytes.size()) + " bytes)";
	return false;
}

std::string escape_name(const std::string &text)
{
	static constexpr char hex[] = "0123456789ABCDEF";
	std::string out;
	for (size_t i = 0; i < text.size(); i++) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		// '%' is not in the list, so it is escaped too and two different texts cannot give the
		// same name: "/a" becomes "%2Fa", while "%2Fa" becomes "%252Fa". A dot is escaped only at
		// the start.
		const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
				   (c >= '0' && c <= '9') || std::strchr(",+-_@", c) ||
				   (c == '.' && i > 0);
		// strchr also finds the terminating zero of its list, so a zero byte looks plain until
		// this second test.
		if (plain && c) {
			out.push_back(char(c));
		} else {
			out.push_back('%');
			out.push_back(hex[c >> 4]);
			out.push_back(hex[c & 15]);
		}
	}
	return out;
}

std::string sha256_hex(const data_region *regions, int count)
{
	const hash_method *sha = image_get_checksum_algo("sha256");
	uint8_t digest[32];
	// A nonzero result from the calculation is a failure and gives the empty string, as does a
	// missing method.
	if (!sha || sha->calculate("sha256", regions, count, digest))
		return {};
	return hex_text(digest, sizeof digest);
}

} // namespace bw::tool
