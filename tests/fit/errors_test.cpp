// SPDX-License-Identifier: BSD-2-Clause
// The library's failures come in one space: a tree without room is
// FIT_ERR_NO_ROOM whichever call ran out, never the tree library's -3 (which
// is also -ESRCH), and each code has its text.
#include "imagelib.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <string>
#include <vector>

namespace {

using namespace bw::test;

// Runs fn with standard error set aside, returning fn's result.
template <typename Fn>
int quietly(Fn &&fn)
{
	testing::internal::CaptureStderr();
	testing::internal::CaptureStdout();
	const int ret = fn();
	testing::internal::GetCapturedStdout();
	testing::internal::GetCapturedStderr();
	return ret;
}

// A control tree of `room` bytes, empty.
std::vector<uint8_t> empty_tree(size_t room)
{
	std::vector<uint8_t> t(room);
	EXPECT_EQ(fdt_create_empty_tree(t.data(), int(room)), 0);
	return t;
}

TEST(errors, each_call_that_runs_out_of_room_says_so_in_the_librarys_words)
{
	const std::string key = fixture_path("rsa2048.pem");
	std::vector<uint8_t> fit = load_tree("roundtrip.dtb");
	std::vector<uint8_t> small = empty_tree(128);
	std::vector<uint8_t> plain = load_tree("cipher-plain.dtb");
	std::vector<uint8_t> keys = empty_tree(4096);
	int count = 0;
	const struct {
		const char *what;
		int ret;
	} cases[] = {
		{"fit_add_verification_data into a full FIT", quietly([&] {
			 return fit_add_verification_data(BW_FIXTURE_DIR, nullptr, nullptr,
							  fit.data(), nullptr, nullptr);
		 })},
		{"image_add_public_key into a small tree", quietly([&] {
			 return image_add_public_key(small.data(), key.c_str(), "dev", nullptr,
						     "conf", 0);
		 })},
		{"image_public_key_tree in too few bytes", quietly([&] {
			 std::vector<uint8_t> out(256);
			 return image_public_key_tree(out.data(), int(out.size()), key.c_str(),
						      "dev", "conf");
		 })},
		{"fit_cipher_data into a full FIT", quietly([&] {
			 return fit_cipher_data(BW_FIXTURE_DIR, keys.data(), plain.data(), &count);
		 })},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.ret, -FIT_ERR_NO_ROOM) << c.what;
		EXPECT_STREQ(fit_strerror(c.ret), "the tree needs more room") << c.what;
	}
	image_release_keys();
}

TEST(errors, refusals_name_what_went_wrong)
{
	std::vector<uint8_t> fit = load_tree("roundtrip.dtb", 4096);
	const int images = fdt_path_offset(fit.data(), "/images");
	EXPECT_EQ(fit_image_lookup(fit.data(), images, "kernel@1"), -FIT_ERR_NOT_FOUND);

	// A node list that is no string list.
	const int sig = fdt_path_offset(fit.data(), "/configurations/conf-1/signature-1");
	const char unterminated[] = {'/', 'x'};
	ASSERT_EQ(fdt_setprop(fit.data(), sig, "hashed-nodes", unterminated, 2), 0);
	tree_region regions[8];
	EXPECT_EQ(fit_config_sig_regions(fit.data(), sig, regions, 8), -FIT_ERR_INVALID);

	// Key files that are not there.
	std::vector<uint8_t> plain = load_tree("cipher-plain.dtb", 65536);
	std::vector<uint8_t> keys = empty_tree(4096);
	int count = 0;
	EXPECT_EQ(quietly([&] {
			  return fit_cipher_data("/nonexistent", keys.data(), plain.data(), &count);
		  }),
		  -FIT_ERR_NO_KEY);
	EXPECT_STREQ(fit_strerror(-FIT_ERR_NO_KEY), "no usable key");
	// Outside the enumeration, as the C library names it.
	EXPECT_STREQ(fit_strerror(-EPERM), strerror(EPERM));
}

} // namespace
