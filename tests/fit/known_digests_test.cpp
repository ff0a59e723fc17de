// SPDX-License-Identifier: BSD-2-Clause
// Digests known in advance are an explicit input of the verdict: given, they
// stand for exactly the bytes they name (a wrong one is believed, which is
// why the caller answers for them); not given, nothing of an earlier call's
// is left behind to stand in for the data.
#include "fit_verdict.h"
#include "imagelib.h"
#include "signed_fit.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <map>
#include <string>

namespace {

using namespace bw::test;

using verdicts = std::map<std::string, int>;

void note(void *arg, const fit_verdict *v)
{
	(*static_cast<verdicts *>(arg))[std::string(v->what) + " " + v->name] = v->verdict;
}

struct judged {
	int ret;
	verdicts seen;
};

judged judge(const signed_fit &s, const fit_known_digest *known, int32_t count)
{
	judged j{-100, {}};
	j.ret = fit_loader_verify_known(s.fit.data(), s.fit.size(), s.keys.data(), s.keys.size(),
					nullptr, known, count, note, &j.seen, nullptr);
	return j;
}

TEST(known_digests, stand_for_exactly_the_bytes_they_name)
{
	const signed_fit s = sign_fixture("roundtrip.dtb", "image");
	const int kernel = node_at(s.fit, "/images/kernel");
	int len = 0;
	const void *data = fdt_getprop(s.fit.data(), kernel, "data", &len);
	ASSERT_TRUE(data);

	fit_known_digest right{};
	std::strcpy(right.image, "kernel");
	std::strcpy(right.algo, "sha256");
	right.data = data;
	right.size = uint64_t(len);
	right.digest_len = fit_hash_digest("sha256", data, uint64_t(len), right.digest);
	ASSERT_EQ(right.digest_len, 32);

	fit_known_digest wrong = right;
	wrong.digest[0] ^= 1;
	fit_known_digest elsewhere = wrong;
	elsewhere.size -= 1; // names other bytes: not taken for the data's

	// The ramdisk carries no signature of its own, so the FIT as a whole
	// fails under image keys; the kernel is what the digests speak for.
	auto kernel_verdict = [&](const fit_known_digest *known, int32_t count) {
		return judge(s, known, count).seen.at("image kernel");
	};
	EXPECT_EQ(kernel_verdict(&right, 1), FIT_VERDICT_VERIFIED);
	EXPECT_EQ(kernel_verdict(&wrong, 1), FIT_VERDICT_FAILED);
	EXPECT_EQ(judge(s, &wrong, 1).seen.at("image fdt-1"), FIT_VERDICT_VERIFIED);
	EXPECT_EQ(kernel_verdict(&elsewhere, 1), FIT_VERDICT_VERIFIED);
	// The wrong digest went with the call that was given it.
	EXPECT_EQ(kernel_verdict(nullptr, 0), FIT_VERDICT_VERIFIED);
}

} // namespace
