// SPDX-License-Identifier: BSD-2-Clause
// The platform's key session: the one that the image library's C entry
// points open keys in when their caller names none, as the modules' fixed
// interfaces (which take no session) expect. image_set_key_pass and
// image_release_keys manage it. It lives here, at the modules' boundary, and
// nowhere below: the library's own code is handed a session.
#include "imagelib.h"

#include "crypto/crypto.h"
#include "fit/fit.h"
#include "modules/platform.h"

namespace {

// Never destroyed: OpenSSL's clean-up at exit may already have run; the
// caller releases it (image_release_keys) while OpenSSL is still up.
fit_key_session &platform = *new fit_key_session;

} // namespace

sign_context bw::with_platform(const sign_context *info)
{
	sign_context request = *info;
	if (!request.keys)
		request.keys = &platform;
	if (!request.messages)
		request.messages = bw::process_streams();
	return request;
}

extern "C" {

int image_set_key_pass(const char *source)
{
	return platform.set_pass(source, bw::process_streams());
}

void image_release_keys(void)
{
	platform.release();
}

int image_key_pass_callback(char *buf, int size, int rwflag, void *userdata)
{
	(void)rwflag;
	(void)userdata;
	return platform.pass_into(buf, size);
}

int image_keys_failed(void)
{
	return platform.failed;
}

int image_key_pass_given(void)
{
	return platform.pass.set;
}

int rsa_sign(sign_context *info, const data_region *region, int region_count, uint8_t **sigp,
	     uint32_t *sig_len)
{
	sign_context request = bw::with_platform(info);
	return bw::rsa_sign(&request, region, region_count, sigp, sig_len);
}

int rsa_add_verify_data(sign_context *info, void *keydest)
{
	sign_context request = bw::with_platform(info);
	return bw::rsa_add_verify_data(&request, keydest);
}

int image_add_public_key(void *keydest, const char *key_spec, const char *name, const char *algo,
			 const char *require, int replace)
{
	return bw::add_public_key(&platform, bw::process_streams(), keydest, key_spec, name, algo,
				  require, replace);
}

int image_public_key_tree(void *blob, int size, const char *key_spec, const char *name,
			  const char *require)
{
	return bw::public_key_tree(&platform, bw::process_streams(), blob, size, key_spec, name,
				   require);
}

int fit_add_verification_data(const char *key_dir, const char *key_file, void *keydest, void *fit,
			      const char *require_keys, struct signing_summary *summary)
{
	return bw::add_verification_data(&platform, bw::process_streams(), key_dir, key_file,
					 keydest, fit, require_keys, summary);
}

int fit_sign(const fit_sign_request *req)
{
	fit_sign_request request = *req;
	if (!request.keys)
		request.keys = &platform;
	if (!request.messages)
		request.messages = bw::process_streams();
	return bw::sign_fit(&request);
}

} // extern "C"
