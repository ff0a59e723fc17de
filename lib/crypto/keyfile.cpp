// SPDX-License-Identifier: BSD-2-Clause
// Keys of the signing side, opened through OpenSSL's loading interfaces: a
// file (PEM, encrypted or not) through OSSL_STORE, a "pkcs11:" URI (RFC 7512)
// through the PKCS#11 engine. Each key is opened once per run, so a token
// asks for its PIN and an encrypted file for its passphrase only once.
//
// The passphrase (or PIN) lives in one buffer of our own, wiped when the keys
// are released; OpenSSL's buffers get it only for the duration of a load.
// The ENGINE interface is deprecated in OpenSSL 3, but the PKCS#11 engine is
// what Debian ships to reach a token; it remains supported.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bw::complain;

constexpr char pkcs11_scheme[] = "pkcs11:";
// A passphrase, PIN or URI line longer than this is refused, not cut.

using ui_method_ptr = std::unique_ptr<UI_METHOD, bw::deleter<UI_destroy_method>>;
using store_ctx_ptr = std::unique_ptr<OSSL_STORE_CTX, bw::deleter<OSSL_STORE_close>>;
using store_info_ptr = std::unique_ptr<OSSL_STORE_INFO, bw::deleter<OSSL_STORE_INFO_free>>;

bool is_pkcs11(const std::string &spec)
{
	return spec.compare(0, sizeof(pkcs11_scheme) - 1, pkcs11_scheme) == 0;
}

// A key named by a URI that OpenSSL's store resolves ("handle:0x81000001"
// of a TPM's provider, "pkcs11:..." of a PKCS#11 provider): a scheme of two
// or more letters, digits, '+', '-' or '.' before the first ':', and no file
// of that name, which is taken first.
bool is_uri(const std::string &spec)
{
	const size_t colon = spec.find(':');
	if (colon == std::string::npos || colon < 2 || !std::isalpha((unsigned char)spec[0]))
		return false;
	for (size_t i = 0; i < colon; i++) {
		const unsigned char c = (unsigned char)spec[i];
		if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
			return false;
	}
	struct stat st;
	return stat(spec.c_str(), &st) != 0;
}

// Reads the first line of `fd` (without its end) into `out`; false when it
// cannot be read or is longer than the buffer.
bool read_first_line(int fd, fit_key_session::secret &out)
{
	size_t len = 0;
	for (;;) {
		char c;
		const ssize_t n = read(fd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0 || c == '\n')
			break;
		if (len == fit_key_session::max_secret)
			return false;
		out.text[len++] = c;
	}
	if (len > 0 && out.text[len - 1] == '\r')
		len--;
	out.text[len] = '\0';
	out.len = len;
	out.set = true;
	return true;
}

// How a load asked for a passphrase, for the message when it fails.
struct pass_request {
	fit_key_session *session;
	const char *what;
	const fit_messages *msgs;
	bool given = false; // from --pass or the terminal
	bool no_terminal = false;
	bool prompted = false;
};

// OpenSSL's passphrase callback for one load: the run's passphrase, else one
// prompt on the terminal, else a refusal (never a prompt without one).
int pass_callback(char *buf, int size, int rwflag, void *userdata)
{
	(void)rwflag;
	auto *req = static_cast<pass_request *>(userdata);
	if (!req || size <= 0)
		return -1;
	fit_key_session &state = *req->session;
	if (!state.pass.set) {
		if (req->prompted || !isatty(STDIN_FILENO)) {
			req->no_terminal = !req->prompted;
			return -1;
		}
		req->prompted = true;
		const std::string prompt = std::string("Passphrase or PIN for ") + req->what + ": ";
		if (EVP_read_pw_string_min(state.pass.text, 0, int(sizeof(state.pass.text)),
					   prompt.c_str(), 0) != 0) {
			state.pass.wipe();
			return -1;
		}
		state.pass.len = std::strlen(state.pass.text);
		state.pass.set = true;
	}
	if (state.pass.len > size_t(size))
		return -1;
	std::memcpy(buf, state.pass.text, state.pass.len);
	req->given = true;
	return int(state.pass.len);
}

void explain_failure(const pass_request &req, const char *kind)
{
	if (req.no_terminal)
		complain(req.msgs,
			 "'%s' needs a passphrase or PIN: give it with --pass "
			 "(there is no terminal to ask on)\n",
			 req.what);
	else if (req.given)
		complain(req.msgs, "Cannot open %s '%s': wrong passphrase or PIN, or not a key\n",
			 kind, req.what);
	else
		complain(req.msgs, "Cannot read a %s from '%s'\n", kind, req.what);
}

EVP_PKEY *store_load(fit_key_session &state, const std::string &path, bool need_private, bool quiet,
		     bool &has_private, const fit_messages *msgs)
{
	// Checked here so that the message says why; a directory would be
	// listed by OSSL_STORE rather than refused. A URI is the store's alone.
	struct stat st;
	const char *problem = nullptr;
	if (is_uri(path))
		problem = nullptr;
	else if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0)
		problem = std::strerror(errno);
	else if (!S_ISREG(st.st_mode))
		problem = "not a file";
	if (problem) {
		if (!quiet)
			complain(msgs, "Cannot open key file '%s': %s\n", path.c_str(), problem);
		return nullptr;
	}
	pass_request req{&state, path.c_str(), msgs};
	ui_method_ptr ui(UI_UTIL_wrap_read_pem_callback(pass_callback, 0));
	if (!ui)
		return nullptr;
	store_ctx_ptr ctx(OSSL_STORE_open(path.c_str(), ui.get(), &req, nullptr, nullptr));
	EVP_PKEY *key = nullptr;
	// A PEM file holds a few objects; the bound only guards against a loader
	// that never reaches its end.
	for (int tries = 0; ctx && !key && !OSSL_STORE_eof(ctx.get()) && tries < 64; tries++) {
		store_info_ptr info(OSSL_STORE_load(ctx.get()));
		if (!info) {
			if (OSSL_STORE_error(ctx.get()) && req.no_terminal)
				break;
			continue;
		}
		const int type = OSSL_STORE_INFO_get_type(info.get());
		has_private = type == OSSL_STORE_INFO_PKEY;
		if (type == OSSL_STORE_INFO_PKEY)
			key = OSSL_STORE_INFO_get1_PKEY(info.get());
		else if (type == OSSL_STORE_INFO_PUBKEY && !need_private)
			key = OSSL_STORE_INFO_get1_PUBKEY(info.get());
	}
	ERR_clear_error();
	// Passphrase troubles are explained even to a caller with its own
	// message, which could not tell them from a file that holds no key.
	if (!key && (!quiet || req.no_terminal || req.given))
		explain_failure(req, need_private ? "private key" : "key");
	return key;
}

ENGINE *pkcs11_engine(fit_key_session &state, const fit_messages *msgs)
{
	if (!state.engine) {
		state.engine = ENGINE_by_id("pkcs11");
		if (!state.engine) {
			ERR_clear_error();
			complain(msgs, "Cannot load OpenSSL's PKCS#11 engine (on Debian: "
				       "libengine-pkcs11-openssl)\n");
			return nullptr;
		}
		// Our own messages name the URI; the engine's would only repeat them.
		ENGINE_ctrl_cmd_string(state.engine, "QUIET", nullptr, 0);
	}
	if (!state.engine_ready && !ENGINE_init(state.engine)) {
		ERR_clear_error();
		complain(msgs, "Cannot start OpenSSL's PKCS#11 engine\n");
		return nullptr;
	}
	state.engine_ready = true;
	return state.engine;
}

EVP_PKEY *engine_load(fit_key_session &state, const std::string &uri, bool need_private,
		      const fit_messages *msgs)
{
	ENGINE *e = pkcs11_engine(state, msgs);
	if (!e)
		return nullptr;
	pass_request req{&state, uri.c_str(), msgs};
	ui_method_ptr ui(UI_UTIL_wrap_read_pem_callback(pass_callback, 0));
	if (!ui)
		return nullptr;
	// The engine keeps a PIN given this way for its later logins.
	if (state.pass.set && !ENGINE_ctrl_cmd_string(e, "PIN", state.pass.text, 0)) {
		ERR_clear_error();
		return nullptr;
	}
	if (state.pass.set)
		req.given = true;
	EVP_PKEY *key = need_private ? ENGINE_load_private_key(e, uri.c_str(), ui.get(), &req)
				     : ENGINE_load_public_key(e, uri.c_str(), ui.get(), &req);
	ERR_clear_error();
	if (key)
		return key;
	if (req.no_terminal) {
		explain_failure(req, "key");
		return nullptr;
	}
	// A public key is read without logging in: when it is there, the
	// private key failed on the login.
	EVP_PKEY *pub =
		need_private ? ENGINE_load_public_key(e, uri.c_str(), ui.get(), &req) : nullptr;
	ERR_clear_error();
	if (pub)
		complain(msgs,
			 "Cannot use private key '%s': the token refused the login (wrong PIN?)\n",
			 uri.c_str());
	else
		complain(msgs, "No %s key at '%s'\n", need_private ? "private" : "public",
			 uri.c_str());
	EVP_PKEY_free(pub);
	return nullptr;
}

// The URI in `DIR/<name>.uri`: its first line.
bool read_uri_file(const std::string &path, std::string &uri, const fit_messages *msgs)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	fit_key_session::secret line;
	const bool ok = fd >= 0 && read_first_line(fd, line);
	if (fd >= 0)
		close(fd);
	if (!ok) {
		complain(msgs, "Cannot read key URI file '%s': %s\n", path.c_str(),
			 errno ? std::strerror(errno) : "line too long");
		return false;
	}
	uri.assign(line.text, line.len);
	if (!is_pkcs11(uri)) {
		complain(msgs, "Key URI file '%s' does not hold a pkcs11: URI\n", path.c_str());
		return false;
	}
	return true;
}

bw::evp_pkey_ptr cached_key(fit_key_session &state, const std::string &spec, bool need_private)
{
	for (fit_key_session::loaded_key &k : state.keys) {
		if (k.spec != spec || (need_private && !k.has_private))
			continue;
		EVP_PKEY_up_ref(k.key);
		return bw::evp_pkey_ptr(k.key);
	}
	return nullptr;
}

} // namespace

namespace bw {

key_session &session_of(const sign_context *info, key_session &local)
{
	return info && info->keys ? *info->keys : local;
}

bool key_source(key_session &state, const sign_context *info, std::string &spec)
{
	const fit_messages *msgs = info ? info->messages : nullptr;
	if (info && info->key_file) {
		spec = info->key_file;
		return true;
	}
	if (!info || !info->key_dir || !info->key_name) {
		complain(msgs, "no key file, key directory or key-name-hint\n");
		state.failed = true;
		return false;
	}
	const auto known = state.sources.find({info->key_dir, info->key_name});
	if (known != state.sources.end()) {
		spec = known->second;
		return true;
	}
	const std::string base = std::string(info->key_dir) + "/" + info->key_name;
	const bool pem = access((base + ".pem").c_str(), F_OK) == 0;
	const bool uri = access((base + ".uri").c_str(), F_OK) == 0;
	if (pem && uri) {
		complain(msgs, "Both '%s.pem' and '%s.uri' name key '%s': remove one\n",
			 base.c_str(), base.c_str(), info->key_name);
		state.failed = true;
		return false;
	}
	if (uri && !read_uri_file(base + ".uri", spec, msgs)) {
		state.failed = true;
		return false;
	}
	if (!uri)
		spec = base + ".pem";
	state.sources[{info->key_dir, info->key_name}] = spec;
	return true;
}

evp_pkey_ptr open_key(key_session &state, const std::string &spec, bool need_private, bool quiet,
		      const fit_messages *msgs)
{
	if (evp_pkey_ptr key = cached_key(state, spec, need_private))
		return key;
	// A token's public key is loaded apart from its private key; a file
	// gives whichever it holds.
	bool has_private = need_private;
	// A "pkcs11:" URI goes to OpenSSL's store first, which any PKCS#11
	// provider that OpenSSL's configuration loads serves; the PKCS#11 engine
	// stays for systems without one.
	EVP_PKEY *key =
		store_load(state, spec, need_private, quiet || is_pkcs11(spec), has_private, msgs);
	if (!key && is_pkcs11(spec)) {
		has_private = need_private;
		key = engine_load(state, spec, need_private, msgs);
	}
	if (!key) {
		state.failed = true;
		return nullptr;
	}
	std::erase_if(state.keys, [&](fit_key_session::loaded_key &k) {
		if (k.spec == spec)
			EVP_PKEY_free(k.key);
		return k.spec == spec;
	});
	EVP_PKEY_up_ref(key);
	state.keys.push_back({spec, key, has_private});
	return evp_pkey_ptr(key);
}

evp_pkey_ptr load_private_key(const sign_context *info)
{
	key_session local;
	key_session &state = session_of(info, local);
	std::string spec;
	return key_source(state, info, spec) ? open_key(state, spec, true, false, info->messages)
					     : nullptr;
}

evp_pkey_ptr load_public_key(const sign_context *info)
{
	key_session local;
	key_session &state = session_of(info, local);
	std::string spec;
	evp_pkey_ptr key = key_source(state, info, spec)
				   ? open_key(state, spec, false, false, info->messages)
				   : nullptr;
	if (!key)
		return nullptr;
	// The public half as its encoding gives it, held in memory: a key that a
	// provider holds (a TPM's) may answer for its numbers its own way, as
	// an RSA exponent of 0 for the default 65537, where the encoder writes
	// the true one.
	unsigned char *der = nullptr;
	const int len = i2d_PUBKEY(key.get(), &der);
	const unsigned char *p = der;
	evp_pkey_ptr pub(len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr);
	OPENSSL_free(der);
	ERR_clear_error();
	return pub ? std::move(pub) : std::move(key);
}

} // namespace bw

int fit_key_session::set_pass(const char *source, const fit_messages *msgs)
{
	fit_key_session &state = *this;
	state.pass.wipe();
	state.failed = false;
	if (!source)
		return 0;
	const std::string src = source;
	const size_t colon = src.find(':');
	const std::string kind = colon == std::string::npos ? src : src.substr(0, colon);
	const char *arg = colon == std::string::npos ? "" : source + colon + 1;
	if (kind == "pass" && colon != std::string::npos) {
		if (std::strlen(arg) > max_secret) {
			complain(msgs, "--pass: passphrase longer than %zu bytes\n", max_secret);
			return -EINVAL;
		}
		std::snprintf(state.pass.text, sizeof(state.pass.text), "%s", arg);
		state.pass.len = std::strlen(state.pass.text);
		state.pass.set = true;
		return 0;
	}
	if (kind == "env" && colon != std::string::npos) {
		const char *value = std::getenv(arg);
		if (!value || std::strlen(value) > max_secret) {
			complain(msgs, "--pass: environment variable '%s' is %s\n", arg,
				 value ? "too long" : "not set");
			return -EINVAL;
		}
		std::snprintf(state.pass.text, sizeof(state.pass.text), "%s", value);
		state.pass.len = std::strlen(state.pass.text);
		state.pass.set = true;
		return 0;
	}
	if (kind == "file" && colon != std::string::npos) {
		const int fd = open(arg, O_RDONLY | O_CLOEXEC);
		errno = 0;
		const bool ok = fd >= 0 && read_first_line(fd, state.pass);
		const int err = fd < 0 ? errno : 0;
		if (fd >= 0)
			close(fd);
		if (!ok) {
			state.pass.wipe();
			complain(msgs, "--pass: cannot read '%s': %s\n", arg,
				 err ? std::strerror(err)
				     : "unreadable, or its first line is too long");
			return -EINVAL;
		}
		return 0;
	}
	if (kind == "fd" && colon != std::string::npos) {
		char *end = nullptr;
		errno = 0;
		const long fd = std::strtol(arg, &end, 10);
		if (!*arg || *end || errno || fd < 0 || fd > INT32_MAX ||
		    !read_first_line(int(fd), state.pass)) {
			state.pass.wipe();
			complain(msgs, "--pass: cannot read a line from file descriptor '%s'\n",
				 arg);
			return -EINVAL;
		}
		return 0;
	}
	if (src == "stdin") {
		// Nothing at all is refused: a command run without its pipe.
		if (!read_first_line(STDIN_FILENO, state.pass) || state.pass.len == 0) {
			state.pass.wipe();
			complain(msgs, "--pass: cannot read a line from standard input\n");
			return -EINVAL;
		}
		return 0;
	}
	// What was given is not repeated: it may be the secret itself.
	complain(msgs, "--pass takes pass:TEXT, env:VAR, file:PATH, fd:N or stdin\n");
	return -EINVAL;
}

int fit_key_session::pass_into(char *buf, int size) const
{
	if (!pass.set || size < 0 || pass.len > size_t(size))
		return -1;
	std::memcpy(buf, pass.text, pass.len);
	return int(pass.len);
}

void fit_key_session::release()
{
	for (loaded_key &k : keys)
		EVP_PKEY_free(k.key);
	keys.clear();
	sources.clear();
	if (engine_ready) {
		// The engine keeps a PIN for later logins; a null one wipes it.
		ENGINE_ctrl_cmd(engine, "PIN", 0, nullptr, nullptr, 0);
		ERR_clear_error();
		ENGINE_finish(engine);
		engine_ready = false;
	}
	pass.wipe();
	failed = false;
}

void fit_key_session::secret::wipe()
{
	OPENSSL_cleanse(text, sizeof(text));
	len = 0;
	set = false;
}
