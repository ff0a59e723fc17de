// SPDX-License-Identifier: BSD-2-Clause
// bigpow_sw against OpenSSL's public-key exponentiation (BN_mod_exp_mont
// with a prepared Montgomery context), e = 65537, at 2048 and 4096 bits;
// 3072 bits is there for information.
//
// The machine this runs on is shared, so one timing says little. Run with
// repetitions and random interleaving (bigpow_ratio does), so that both
// sides sample the same quiet and busy stretches; the summary at the end
// gives each side's minimum and median CPU time per call over the
// repetitions and the ratio of each. The minimum is the figure least
// disturbed by other work; the median says how typical it is.
//
//   bigpow_bench --benchmark_repetitions=30 --benchmark_min_time=0.05 \
//                --benchmark_enable_random_interleaving=true
#include "bigpow.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct bn_free {
	void operator()(BIGNUM *b) const
	{
		BN_free(b);
	}
};
struct bn_ctx_free {
	void operator()(BN_CTX *c) const
	{
		BN_CTX_free(c);
	}
};
struct mont_free {
	void operator()(BN_MONT_CTX *m) const
	{
		BN_MONT_CTX_free(m);
	}
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, bn_ctx_free>;
using mont_ptr = std::unique_ptr<BN_MONT_CTX, mont_free>;

void check(bool ok)
{
	if (!ok)
		throw std::runtime_error("OpenSSL BN call failed");
}

// A random-looking odd modulus of exactly `bits` bits and an input below
// it, the same in every run (how often a pass carries into a 33rd bit
// depends on the modulus), and the key properties bigpow_sw reads.
struct operands {
	bn_ptr n{BN_new()}, x{BN_new()}, e{BN_new()};
	bn_ctx_ptr ctx{BN_CTX_new()};
	mont_ptr mont{BN_MONT_CTX_new()};
	std::vector<uint8_t> modulus, r_squared, input;
	modexp_key key{};

	explicit operands(int bits)
	{
		check(n && x && e && ctx && mont);
		std::mt19937_64 rng{uint64_t(bits)};
		std::vector<uint8_t> bytes(bits / 8);
		for (uint8_t &byte : bytes)
			byte = uint8_t(rng());
		bytes.front() |= 0x80;
		bytes.back() |= 1;
		check(BN_bin2bn(bytes.data(), int(bytes.size()), n.get()));
		for (uint8_t &byte : bytes)
			byte = uint8_t(rng());
		check(BN_bin2bn(bytes.data(), int(bytes.size()), x.get()));
		check(BN_nnmod(x.get(), x.get(), n.get(), ctx.get()));
		check(BN_set_word(e.get(), 65537));
		check(BN_MONT_CTX_set(mont.get(), n.get(), ctx.get()));

		const int len = bits / 8;
		bn_ptr rr(BN_new()), r32(BN_new());
		check(rr && r32);
		check(BN_set_bit(rr.get(), 2 * bits));
		check(BN_mod(rr.get(), rr.get(), n.get(), ctx.get()));
		check(BN_set_bit(r32.get(), 32));
		bn_ptr inv(BN_mod_inverse(nullptr, n.get(), r32.get(), ctx.get()));
		check(inv != nullptr);

		modulus.resize(len);
		r_squared.resize(len);
		input.resize(len);
		check(BN_bn2binpad(n.get(), modulus.data(), len) == len);
		check(BN_bn2binpad(rr.get(), r_squared.data(), len) == len);
		check(BN_bn2binpad(x.get(), input.data(), len) == len);
		key = modexp_key{r_squared.data(), modulus.data(), nullptr,
				 uint32_t(0x100000000ull - BN_get_word(inv.get())), bits};
	}
};

operands &operands_for(int bits)
{
	static std::map<int, std::unique_ptr<operands>> cache;
	auto &o = cache[bits];
	if (!o)
		o = std::make_unique<operands>(bits);
	return *o;
}

void bigpow(benchmark::State &state)
{
	operands &o = operands_for(int(state.range(0)));
	std::vector<uint8_t> out(o.input.size());
	for (auto _ : state) {
		int r = bigpow_sw(o.input.data(), uint32_t(o.input.size()), &o.key, out.data());
		benchmark::DoNotOptimize(r);
		benchmark::DoNotOptimize(out.data());
	}
}

void openssl(benchmark::State &state)
{
	operands &o = operands_for(int(state.range(0)));
	bn_ptr r(BN_new());
	check(r != nullptr);
	for (auto _ : state) {
		int ok = BN_mod_exp_mont(r.get(), o.x.get(), o.e.get(), o.n.get(), o.ctx.get(),
					 o.mont.get());
		benchmark::DoNotOptimize(ok);
	}
	// The same answer, so both sides did the same work.
	std::vector<uint8_t> out(o.input.size());
	check(bigpow_sw(o.input.data(), uint32_t(o.input.size()), &o.key, out.data()) == 0);
	std::vector<uint8_t> want(out.size());
	check(BN_bn2binpad(r.get(), want.data(), int(want.size())) == int(want.size()));
	if (out != want)
		state.SkipWithError("bigpow_sw and OpenSSL disagree");
}

BENCHMARK(bigpow)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Console output as usual, then a summary per key size: minimum and
// median CPU time per call of each side over the repetitions (CPU time,
// because the other core may be busy and preempt either side), and
// bigpow_sw's over OpenSSL's for both.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
	using ConsoleReporter::ConsoleReporter;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			if (run.run_type != Run::RT_Iteration || run.error_occurred)
				continue;
			const std::string name =
				run.run_name.function_name + "/" + run.run_name.args;
			times_[name].push_back(run.GetAdjustedCPUTime());
		}
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		for (const char *bits : {"2048", "3072", "4096"}) {
			auto ours = times_.find(std::string("bigpow/") + bits);
			auto theirs = times_.find(std::string("openssl/") + bits);
			if (ours == times_.end() || theirs == times_.end())
				continue;
			const figures a = summarise(ours->second);
			const figures b = summarise(theirs->second);
			char line[256];
			std::snprintf(
				line, sizeof(line),
				"%s bits, %zu and %zu runs: bigpow_sw min %.1f median %.1f us, "
				"OpenSSL min %.1f median %.1f us\n"
				"ratio bigpow_sw / OpenSSL at %s bits: %.2fx (minimum), "
				"%.2fx (median)\n",
				bits, ours->second.size(), theirs->second.size(), a.min, a.median,
				b.min, b.median, bits, a.min / b.min, a.median / b.median);
			GetOutputStream() << line << std::flush;
		}
	}

private:
	struct figures {
		double min, median;
	};

	static figures summarise(std::vector<double> t)
	{
		std::sort(t.begin(), t.end());
		const size_t h = t.size() / 2;
		const double median = t.size() % 2 ? t[h] : (t[h - 1] + t[h]) / 2;
		return {t.front(), median};
	}

	std::map<std::string, std::vector<double>> times_;
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	// Colour only on a terminal, so that the summary lines can be picked
	// out of a pipe.
	ratio_reporter reporter(isatty(STDOUT_FILENO) ? ratio_reporter::OO_ColorTabular
						      : ratio_reporter::OO_Tabular);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
