// SPDX-License-Identifier: BSD-2-Clause
// The loader's verdict, or the hash values, behind the data that fit decrypt
// and fit extract write.
#include "image_trust.h"

#include "args.h"

#include "fit_verdict.h"
#include "imagelib.h"
#include "tree/tree.h"

#include <libfdt.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace bw::tool {
namespace {

// While it lives, standard output goes nowhere: the signature modules print
// their progress there, and these commands print their result alone.
class quiet_stdout {
public:
	quiet_stdout()
	{
		// Text already buffered belongs to the command's real output, so it is flushed before
		// descriptor 1 is pointed elsewhere.
		std::fflush(stdout);
		const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		saved_ = null >= 0 ? dup(STDOUT_FILENO) : -1;
		// Whichever step fails, saved_ ends as -1 and descriptor 1 stays as it was; the destructor
		// then has nothing to put back.
		if (saved_ >= 0 && dup2(null, STDOUT_FILENO) < 0) {
			close(saved_);
			saved_ = -1;
		}
		if (null >= 0)
			close(null);
	}
	~quiet_stdout()
	{
		// What was printed meanwhile may still sit in the stdio buffer; it has to drain into
		// /dev/null before the real output returns, or it would show up there.
		std::fflush(stdout);
		if (saved_ >= 0) {
			dup2(saved_, STDOUT_FILENO);
			close(saved_);
		}
	}
	quiet_stdout(const quiet_stdout &) = delete;
	quiet_stdout &operator=(const quiet_stdout &) = delete;

private:
	int saved_ = -1;
};

using bw::fdt_string_prop;

struct required_keys {
	bool conf = false, image = false;
};

required_keys keys_required(const void *keys)
{
	required_keys req;
	// Without a "signature" node this is negative and both flags stay false, the same answer as
	// for a tree whose keys are not marked as required.
	const int sig = fdt_subnode_offset(keys, 0, "signature");
	int key;
	if (sig >= 0)
		fdt_for_each_subnode (key, keys, sig) {
			const char *required = fdt_string_prop(keys, key, "required");
			// One key is enough to set a flag and no later key clears it; a missing "required" or
			// another value sets neither.
			req.conf = req.conf || (required && !std::strcmp(required, "conf"));
			req.image = req.image || (required && !std::strcmp(required, "image"));
		}
	return req;
}

// The verdicts that one run of the loader's check gives.
struct verdicts {
	// Held by reference, so the name must outlive the check that fills this in.
	const std::string &image;
	bool image_seen = false;
	// Both verdicts start as failed, so a check that reports nothing never counts as a pass.
	int image_verdict = FIT_VERDICT_FAILED;
	std::string image_reason;
	int config_verdict = FIT_VERDICT_FAILED;
	std::string config_reason;
};

// The callback of fit_loader_verify, with `arg` pointing at the verdicts to fill. Verdicts on
// other images are dropped, and a repeated one replaces the one before.
void note_verdict(void *arg, const fit_verdict *v)
{
	auto &seen = *static_cast<verdicts *>(arg);
	const std::string reason = v->reason ? v->reason : "";
	if (!std::strcmp(v->what, "image") && seen.image == v->name) {
		seen.image_seen = true;
		seen.image_verdict = v->verdict;
		seen.image_reason = reason;
	} else if (!std::strcmp(v->what, "configuration")) {
		seen.config_verdict = v->verdict;
		seen.config_reason = reason;
	}
}

// Always false, so that a caller can report and return in one statement.
bool refuse(const trust_request &req, const std::string &why)
{
	complain("%s: image '%s': %s; %s\n", req.fit_path.c_str(), req.image.c_str(), why.c_str(),
		 req.refusal);
	return false;
}

// A configuration that needs a key vouches for the images it names; the
// image is taken when one that names it verifies.
bool config_vouches(const trust_request &req)
{
	const int confs = fdt_path_offset(req.fit, "/configurations");
	std::vector<std::string> names;
	int conf;
	if (confs >= 0)
		fdt_for_each_subnode (conf, req.fit, confs)
			if (const char *name = fdt_get_name(req.fit, conf, nullptr))
				names.push_back(name);
	std::string why = "no configuration names it";
	for (const std::string &name : names) {
		// Fresh for each configuration, so that one configuration's verdict cannot count for the
		// next.
		verdicts seen{req.image};
		{
			// The inner block puts standard output back as soon as the check returns, before any
			// verdict is acted on.
			quiet_stdout quiet;
			fit_loader_verify(req.fit, req.fit_size, req.keys, req.keys_size,
					  name.c_str(), note_verdict, &seen);
		}
		// A configuration whose check did not report this image says nothing about it, even if it
		// verified.
		if (!seen.image_seen)
			continue;
		if (seen.config_verdict == FIT_VERDICT_VERIFIED)
			return true;
		// Only the last failure is kept: when 'a' and then 'b' fail, the message names 'b'.
		why = "configuration '" + name + "' does not verify" +
		      (seen.config_reason.empty() ? "" : " (" + seen.config_reason + ")");
	}
	return refuse(req, "the control tree requires a configuration key and " + why);
}

bool image_vouches(const trust_request &req)
{
	verdicts seen{req.image};
	{
		quiet_stdout quiet;
		// No configuration is named here, and only the image's own verdict is used afterwards.
		fit_loader_verify(req.fit, req.fit_size, req.keys, req.keys_size, nullptr,
				  note_verdict, &seen);
	}
	if (seen.image_seen && seen.image_verdict == FIT_VERDICT_VERIFIED)
		return true;
	return refuse(req,
		      "it fails verification against the keys required for images" +
			      (seen.image_reason.empty() ? "" : " (" + seen.image_reason + ")"));
}

bool has_crypto_hash_value(const void *fit, int node)
{
	int sub;
	fdt_for_each_subnode (sub, fit, node) {
		const char *name = fdt_get_name(fit, sub, nullptr);
		const char *algo = fdt_string_prop(fit, sub, "algo");
		// The name is matched by prefix, so "hash-1" and "hash@1" both count. The value need only
		// be present; it is not compared with the data here.
		if (!name || std::strncmp(name, "hash", 4) || !algo ||
		    !fdt_getprop(fit, sub, "value", nullptr))
			continue;
		for (const char *crypto : {"sha1", "sha256", "sha384", "sha512"})
			if (!std::strcmp(algo, crypto))
				return true;
	}
	return false;
}

} // namespace

bool image_trusted(const trust_request &req)
{
	// The order decides: with both kinds of key required, only the configurations are asked.
	// `unverified` is looked at last, so it does not get past a required key.
	const required_keys need = req.keys ? keys_required(req.keys) : required_keys{};
	if (need.conf)
		return config_vouches(req);
	if (need.image)
		return image_vouches(req);
	if (req.unverified || has_crypto_hash_value(req.fit, req.node))
		return true;
	return refuse(req, std::string("nothing authenticates its data: ") +
				   (req.keys ? "the control tree requires no key"
					     : "no control tree is given") +
				   " and it has no sha1, sha256, sha384 or sha512 hash value "
				   "(--unverified takes it all the same)");
}

} // namespace bw::tool
