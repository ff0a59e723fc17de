// Output paths under faults: a full disk, failing fsync and rename, a
// directory where nothing can be created, and signals at chosen moments.
// Whatever happens, the FIT and the control tree stay byte for byte as they
// were and no staged file is left behind (or, after SIGKILL, the next run
// removes it).
#include "fit_layouts.h"
#include "run_tool.h"

#include <csignal>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace bw::test;

struct fault {
	const char *what;
	std::vector<std::string> env;
	bool killed; // the process dies without a chance to clean up
};

const fault sign_faults[] = {
	{"no space at all", {"BW_FAULT_SPACE=0"}, false},
	{"no space after 1000 bytes", {"BW_FAULT_SPACE=1000"}, false},
	{"no space in the second file", {"BW_FAULT_SPACE=4000"}, false},
	{"the first fsync fails", {"BW_FAULT_FSYNC=1"}, false},
	{"the second fsync fails", {"BW_FAULT_FSYNC=2"}, false},
	{"the first rename fails", {"BW_FAULT_RENAME=1"}, false},
	{"the second rename fails", {"BW_FAULT_RENAME=2"}, false},
	{"nothing can be created beside the files", {"BW_FAULT_CREATE=30"}, false},
	{"SIGINT while writing", {"BW_FAULT_SIGNAL=2:2"}, false},
	{"SIGTERM while writing", {"BW_FAULT_SIGNAL=1:15"}, false},
	{"SIGKILL while writing", {"BW_FAULT_SIGNAL=2:9"}, true},
};

// Deciphering writes one file, its plain data (3000 bytes) in one write.
const fault decrypt_faults[] = {
	{"no space at all", {"BW_FAULT_SPACE=0"}, false},
	{"no space after 1000 bytes", {"BW_FAULT_SPACE=1000"}, false},
	{"the fsync fails", {"BW_FAULT_FSYNC=1"}, false},
	{"the rename fails", {"BW_FAULT_RENAME=1"}, false},
	{"nothing can be created beside the file", {"BW_FAULT_CREATE=30"}, false},
	{"SIGINT while writing", {"BW_FAULT_SIGNAL=1:2"}, false},
	{"SIGKILL while writing", {"BW_FAULT_SIGNAL=1:9"}, true},
};

struct command_case {
	const char *what;
	std::vector<std::string> args; // {FIT}, {KEYS} and {OUT} stand for the files
	const char *fixture, *keys_fixture;
	const fault *faults;
	size_t fault_count;
	// The files of the directory after a success.
	std::vector<std::string> after;
};

const command_case commands[] = {
	{"fit sign",
	 {"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", "{KEYS}", "--require", "conf",
	  "{FIT}"},
	 "roundtrip.dtb",
	 "keys-one.dtb",
	 sign_faults,
	 std::size(sign_faults),
	 {"fit.itb", "keys.dtb"}},
	{"fit encrypt",
	 {"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", "{KEYS}", "{FIT}"},
	 "cipher-plain.dtb",
	 "keys-one.dtb",
	 sign_faults,
	 std::size(sign_faults),
	 {"fit.itb", "keys.dtb"}},
	{"fit decrypt",
	 {"fit", "decrypt", "--unverified", "--keys", "{KEYS}", "--image", "aes128", "-o", "{OUT}",
	  "{FIT}"},
	 "cipher-fit.dtb",
	 "cipher-keys.dtb",
	 decrypt_faults,
	 std::size(decrypt_faults),
	 {"fit.itb", "keys.dtb", "out.bin"}},
};

std::vector<std::string> with_files(const std::vector<std::string> &args, const std::string &fit,
				    const std::string &keys, const std::string &out)
{
	std::vector<std::string> res;
	for (const std::string &a : args)
		res.push_back(a == "{FIT}" ? fit : a == "{KEYS}" ? keys : a == "{OUT}" ? out : a);
	return res;
}

TEST(output_faults, leave_the_files_as_they_were)
{
	const std::string shim = "LD_PRELOAD=" BW_FAULT_SHIM;
	// A preloaded library would come before the sanitizer's runtime.
	const std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
	for (const command_case &c : commands) {
		for (const fault &f : std::vector<fault>(c.faults, c.faults + c.fault_count)) {
			SCOPED_TRACE(std::string(c.what) + ", " + f.what);
			scratch_dir dir;
			const std::string fit = dir.file("fit.itb"), keys = dir.file("keys.dtb");
			const auto args = with_files(c.args, fit, keys, dir.file("out.bin"));
			const tree fit_before = read_file(fixture_path(c.fixture));
			const tree keys_before = read_file(fixture_path(c.keys_fixture));
			write_file(fit, fit_before);
			write_file(keys, keys_before);
			std::vector<std::string> env = f.env;
			env.push_back(shim);
			env.push_back(asan);
			const tool_result r = run_tool(args, env);
			EXPECT_NE(r.status, 0) << r.out << r.err;
			EXPECT_TRUE(read_file(fit) == fit_before);
			EXPECT_TRUE(read_file(keys) == keys_before);
			if (!f.killed) {
				EXPECT_EQ(files_in(dir.path()),
					  (std::vector<std::string>{"fit.itb", "keys.dtb"}));
				if (r.signal == 0) {
					EXPECT_NE(r.err, "") << "a failure says why";
				}
				continue;
			}
			EXPECT_EQ(r.signal, SIGKILL);
			EXPECT_GT(files_in(dir.path()).size(), 2u)
				<< "SIGKILL left its staged files";
			// The next run removes what the killed one left, and succeeds.
			const tool_result again = run_tool(args);
			EXPECT_EQ(again.status, 0) << again.err;
			EXPECT_EQ(files_in(dir.path()), c.after);
		}
	}
}

TEST(output_faults, one_file_in_two_roles_is_refused_before_anything_is_written)
{
	scratch_dir dir;
	const std::string fit = dir.file("fit.itb"), keys = dir.file("keys.dtb");
	const tree fit_before = read_file(fixture_path("roundtrip.dtb"));
	write_file(fit, fit_before);
	write_file(keys, read_file(fixture_path("keys-one.dtb")));
	ASSERT_EQ(symlink(fit.c_str(), dir.file("link.itb").c_str()), 0);
	const std::vector<std::vector<std::string>> refused = {
		{"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", fit, fit},
		{"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", dir.file("link.itb"), fit},
		{"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", keys, "-o", keys, fit},
		{"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", fit, fit},
		{"fit", "decrypt", "--keys", keys, "--image", "kernel", "-o", fit, fit},
		{"fit", "decrypt", "--keys", keys, "--image", "kernel", "-o", keys, fit},
	};
	for (const auto &args : refused) {
		SCOPED_TRACE(args[1] + " " + args[5] + " " + args[args.size() - 2]);
		const tool_result r = run_tool(args);
		EXPECT_EQ(r.status, 2) << r.out << r.err;
		EXPECT_NE(r.err.find("are one file"), std::string::npos) << r.err;
		EXPECT_TRUE(read_file(fit) == fit_before);
	}
}

TEST(output_faults, a_replaced_file_keeps_its_mode_and_a_link_keeps_pointing)
{
	scratch_dir dir;
	const std::string fit = dir.file("fit.itb"), link = dir.file("link.itb");
	write_file(fit, read_file(fixture_path("roundtrip.dtb")));
	ASSERT_EQ(chmod(fit.c_str(), 0640), 0);
	ASSERT_EQ(symlink("fit.itb", link.c_str()), 0);
	const tool_result r = run_tool(
		{"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", dir.file("keys.dtb"), link});
	ASSERT_EQ(r.status, 0) << r.err;
	struct stat st;
	ASSERT_EQ(lstat(link.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(stat(fit.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_FALSE(read_file(fit) == read_file(fixture_path("roundtrip.dtb")));
	// A new file: 0666 less the umask (the test's is 022 or tighter).
	ASSERT_EQ(stat(dir.file("keys.dtb").c_str(), &st), 0);
	const mode_t mask = umask(0);
	umask(mask);
	EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

} // namespace
