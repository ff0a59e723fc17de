/* SPDX-License-Identifier: BSD-2-Clause */
// Runs the bootwright command as a user would and collects what it said.
#ifndef BOOTWRIGHT_RUN_TOOL_H
#define BOOTWRIGHT_RUN_TOOL_H

#include "test_util.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace bw::test {

struct tool_result {
	int status = -1; // exit status, or -1 when it did not exit normally
	int signal = 0;  // the signal that ended it, if one did
	std::string out;
	std::string err;
};

inline std::string slurp(const std::string &path)
{
	const auto bytes = read_file(path);
	return std::string(bytes.begin(), bytes.end());
}

// A scratch directory of the test, removed with it.
class scratch_dir {
public:
	scratch_dir()
	{
		char tmpl[] = "/tmp/bootwright-test-XXXXXX";
		path_ = mkdtemp(tmpl);
	}
	~scratch_dir()
	{
		std::system(("rm -rf '" + path_ + "'").c_str());
	}
	std::string file(const std::string &name) const
	{
		return path_ + "/" + name;
	}
	const std::string &path() const
	{
		return path_;
	}

private:
	std::string path_;
};

inline tool_result run_tool(const std::vector<std::string> &args,
			    const std::vector<std::string> &extra_env,
			    const std::string &input = "/dev/null");

inline tool_result run_tool(const std::vector<std::string> &args)
{
	return run_tool(args, {});
}

// Runs the command with `extra_env` ("NAME=value") added to the environment
// and standard input read from the file `input`; `status` is -1 and `signal`
// set when a signal ended it.
inline tool_result run_tool(const std::vector<std::string> &args,
			    const std::vector<std::string> &extra_env, const std::string &input)
{
	scratch_dir dir;
	const std::string out = dir.file("out"), err = dir.file("err");
	std::vector<std::string> argv_s = {BW_TOOL_PATH};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0600);
	posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0600);
	pid_t pid;
	tool_result result;
	std::vector<std::string> env_s(extra_env);
	for (char **e = environ; *e; e++)
		env_s.emplace_back(*e);
	std::vector<char *> env;
	for (auto &e : env_s)
		env.push_back(e.data());
	env.push_back(nullptr);
	const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
	posix_spawn_file_actions_destroy(&actions);
	EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
	if (rc != 0)
		return result;
	int wstatus = 0;
	waitpid(pid, &wstatus, 0);
	if (WIFEXITED(wstatus))
		result.status = WEXITSTATUS(wstatus);
	if (WIFSIGNALED(wstatus))
		result.signal = WTERMSIG(wstatus);
	result.out = slurp(out);
	result.err = slurp(err);
	return result;
}

// The names in a directory, sorted, without the dot entries.
inline std::vector<std::string> files_in(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.emplace_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// The words of a command line, split at blanks.
inline std::vector<std::string> words_of(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> out;
	for (std::string w; in >> w;)
		out.push_back(w);
	return out;
}

inline size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		n++;
	return n;
}

} // namespace bw::test

#endif
