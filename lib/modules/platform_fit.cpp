// SPDX-License-Identifier: BSD-2-Clause
// The image library's C entry points that take no request record and
// promise their messages on the process's streams: the layers below hand
// them to a sink, and these give them the process's.
#include "imagelib.h"

#include "fit/fit_decrypt.h"
#include "fit_verdict.h"
#include "modules/platform.h"

extern "C" {

int fit_cipher_data(const char *keydir, void *keydest, void *fit, int *count)
{
	return bw::cipher_images(bw::process_streams(), keydir, keydest, fit, nullptr, 0, nullptr,
				 nullptr, nullptr, nullptr, count);
}

int fit_cipher_images(const char *keydir, void *keydest, void *fit, const void *data_file,
		      uint64_t data_file_size, fit_ciphered_fn placed, void *arg, int *count)
{
	return bw::cipher_images(bw::process_streams(), keydir, keydest, fit, data_file,
				 data_file_size, nullptr, nullptr, placed, arg, count);
}

int fit_cipher_images_planned(const char *keydir, void *keydest, void *fit, const void *data_file,
			      uint64_t data_file_size, image_cipher_plan_fn planner,
			      void *planner_arg, fit_ciphered_fn placed, void *arg, int *count)
{
	return bw::cipher_images(bw::process_streams(), keydir, keydest, fit, data_file,
				 data_file_size, planner, planner_arg, placed, arg, count);
}

int fit_image_decrypt_with(const void *fit, int image_noffset, int cipher_noffset, const void *keys,
			   const void *data_ciphered, uint64_t size_ciphered,
			   image_plain_sink_fn sink, void *sink_arg, void **data_unciphered,
			   uint64_t *size_unciphered)
{
	return bw::fit_image_decrypt(bw::process_streams(), fit, image_noffset, cipher_noffset,
				     keys, data_ciphered, size_ciphered, data_unciphered,
				     size_unciphered, sink, sink_arg);
}

int fit_loader_verify(const void *fit, uint64_t fit_size, const void *keys, uint64_t keys_size,
		      const char *config, fit_verdict_fn report, void *arg)
{
	return fit_loader_verify_known(fit, fit_size, keys, keys_size, config, nullptr, 0, report,
				       arg, bw::process_streams());
}

} // extern "C"
