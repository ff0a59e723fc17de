// SPDX-License-Identifier: BSD-2-Clause
// The library's messages go where the caller says: a sink given to the
// verdict gets the very progress lines that the platform's entry point
// prints on standard output; without a sink nothing reaches the process's
// streams; the signer's complaints reach its request's sink.
#include "fit_verdict.h"
#include "imagelib.h"
#include "signed_fit.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <string>

namespace {

using namespace bw::test;

struct heard {
	std::string out, err;
	fit_messages sink{[](void *arg, int stream, const char *text) {
				  auto *h = static_cast<heard *>(arg);
				  (stream == 1 ? h->out : h->err) += text;
			  },
			  this};
};

int verify(const signed_fit &s, const fit_messages *messages)
{
	return fit_loader_verify_known(s.fit.data(), s.fit.size(), s.keys.data(), s.keys.size(),
				       nullptr, nullptr, 0, nullptr, nullptr, messages);
}

TEST(messages, the_verdict_tells_its_sink_what_the_platform_prints)
{
	signed_fit s = sign_fixture("roundtrip.dtb", "conf");
	int platform_ret = -1;
	const std::string printed = stdout_of([&] {
		platform_ret = fit_loader_verify(s.fit.data(), s.fit.size(), s.keys.data(),
						 s.keys.size(), nullptr, nullptr, nullptr);
	});
	ASSERT_EQ(platform_ret, 0);
	ASSERT_NE(printed.find("+ \n"), std::string::npos) << printed;

	heard h;
	EXPECT_EQ(verify(s, &h.sink), 0);
	EXPECT_EQ(h.out, printed);
	EXPECT_EQ(h.err, "");

	// A failing signature is explained to the sink and to no stream.
	uint8_t *value = prop_bytes(s.fit, "/configurations/conf-1/signature-1", "value");
	value[0] ^= 1;
	heard failed;
	testing::internal::CaptureStderr();
	const std::string quiet = stdout_of([&] { EXPECT_EQ(verify(s, &failed.sink), 1); });
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(quiet, "");
	EXPECT_NE(failed.out.find("Failed to verify required signature"), std::string::npos)
		<< failed.out;

	testing::internal::CaptureStderr();
	const std::string dropped = stdout_of([&] { EXPECT_EQ(verify(s, nullptr), 1); });
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(dropped, "");
}

TEST(messages, the_signers_complaints_reach_its_sink_alone)
{
	std::vector<uint8_t> fit = load_tree("roundtrip.dtb", 16384);
	fit_sign_request req{};
	req.key_dir = "/nonexistent-key-dir";
	req.fit = fit.data();
	heard h;
	req.messages = &h.sink;
	testing::internal::CaptureStderr();
	const int ret = fit_sign(&req);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_LT(ret, 0);
	EXPECT_NE(h.err.find("/nonexistent-key-dir"), std::string::npos) << h.err;
	image_release_keys();
}

} // namespace
