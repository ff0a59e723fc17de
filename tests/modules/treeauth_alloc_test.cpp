// SPDX-License-Identifier: BSD-2-Clause
// The verification paths of treeauth take no heap memory of their own: a
// check allocates exactly what the signature algorithm's verify operation,
// called directly over the same regions, allocates (OpenSSL's digest
// context), and nothing more. The region index of a configuration's FIT
// is its caller's, made once per tree; it is made before counting.
//
// malloc and friends are replaced in this program to count calls, so it is
// not built with the sanitizers, which replace them too.
#include "imagelib.h"
#include "fit/fit_auth.h"
#include "treeauth.h"
#include "signed_fit.h"

#include <libfdt.h>

#include <cstddef>
#include <string>
#include <vector>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);

namespace {
bool counting;
long allocations;
} // namespace

extern "C" void *malloc(size_t n)
{
	allocations += counting;
	return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size)
{
	allocations += counting;
	return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n)
{
	allocations += counting;
	return __libc_realloc(p, n);
}

extern "C" int posix_memalign(void **out, size_t align, size_t n)
{
	allocations += counting;
	*out = __libc_memalign(align, n);
	return *out ? 0 : 12;
}

namespace {

using namespace bw::test;

template <typename Fn>
long allocations_of(Fn &&fn)
{
	fn(); // the first run pays for OpenSSL's and stdio's lazy set-up
	testing::internal::CaptureStdout();
	allocations = 0;
	counting = true;
	fn();
	counting = false;
	testing::internal::GetCapturedStdout();
	return allocations;
}

sign_context request(const void *fit, int sig_node, const void *keys)
{
	sign_context info{};
	const char *algo = static_cast<const char *>(fdt_getprop(fit, sig_node, "algo", nullptr));
	info.algo_name = algo;
	info.key_name =
		static_cast<const char *>(fdt_getprop(fit, sig_node, "key-name-hint", nullptr));
	info.hash_algo = image_get_checksum_algo(algo);
	info.sig_algo = image_get_crypto_algo(algo);
	info.pad_algo = image_get_padding_algo("pkcs-1.5");
	info.key_blob = keys;
	info.key_node = -1;
	return info;
}

TEST(treeauth_heap, image_check_adds_no_allocation)
{
	const auto fit = load_tree("edge-fit.dtb");
	const auto keys = load_tree("keys-one.dtb");
	const int image = node_at(fit, "/images/default-padding");
	const int sig = node_at(fit, "/images/default-padding/signature-1");
	int len = 0;
	const char *data = static_cast<const char *>(fdt_getprop(fit.data(), image, "data", &len));
	int value_len = 0;
	const auto *value =
		static_cast<const uint8_t *>(fdt_getprop(fit.data(), sig, "value", &value_len));

	int ret = -1, no_sigs = 1;
	const long module = allocations_of([&] {
		ret = fit_image_verify_required_sigs(fit.data(), image, data, uint64_t(len),
						     keys.data(), &no_sigs);
	});
	ASSERT_EQ(ret, 0);
	sign_context info = request(fit.data(), sig, keys.data());
	const data_region region = {data, len};
	const long direct = allocations_of([&] {
		ret = info.sig_algo->verify(&info, &region, 1, value, uint32_t(value_len));
	});
	ASSERT_EQ(ret, 0);
	EXPECT_GT(direct, 0) << "the counter sees OpenSSL's digest context";
	EXPECT_EQ(module, direct);
}

TEST(treeauth_heap, configuration_check_adds_no_allocation)
{
	// A FIT signed in memory, with one key required for configurations.
	auto [fit, keys] = sign_fixture("roundtrip.dtb", "conf");
	ASSERT_EQ(fdt_delprop(keys.data(), node_at(keys, "/signature/key-rsa4096"), "required"), 0);
	const int conf = node_at(fit, "/configurations/conf-1");
	const int sig = node_at(fit, "/configurations/conf-1/signature-1");

	// The trees as a caller that checks many configurations keeps them:
	// checked and indexed once, before counting.
	bw::tree_memo fit_memo(fit.data()), keys_memo(keys.data());
	ASSERT_EQ(fit_memo.sound(fit.size()), 0);
	ASSERT_EQ(fit_memo.sound(fdt_totalsize(fit.data())), 0);
	ASSERT_EQ(keys_memo.sound(fdt_totalsize(keys.data())), 0);
	ASSERT_EQ(fit_memo.index().error(), 0);
	// Its progress lines are formatted as a listener gets them.
	size_t reported = 0;
	const fit_messages count_text{[](void *arg, int, const char *text) {
					      *static_cast<size_t *>(arg) += strlen(text);
				      },
				      &reported};
	int ret = -1;
	const long module = allocations_of([&] {
		ret = bw::fit_config_verify_seen(&count_text, fit_memo, conf, &keys_memo, nullptr,
						 nullptr);
	});
	EXPECT_GT(reported, 0u);
	ASSERT_EQ(ret, 0);

	// The same regions, found and verified without treeauth.
	const std::vector<tree_region> regions = config_regions(fit, sig);
	const int n = int(regions.size());
	std::vector<data_region> data(regions.size());
	fit_region_make_list(fit.data(), regions.data(), n, data.data());
	int value_len = 0;
	const auto *value =
		static_cast<const uint8_t *>(fdt_getprop(fit.data(), sig, "value", &value_len));
	sign_context info = request(fit.data(), sig, keys.data());
	info.key_node = node_at(keys, "/signature/key-rsa2048");
	const long direct = allocations_of([&] {
		ret = info.sig_algo->verify(&info, data.data(), n, value, uint32_t(value_len));
	});
	ASSERT_EQ(ret, 0);
	EXPECT_GT(direct, 0) << "the counter sees OpenSSL's digest context";
	EXPECT_EQ(module, direct);
}

} // namespace
