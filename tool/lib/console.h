/* SPDX-License-Identifier: BSD-2-Clause */
// What the command says, and where: its output on standard output, status
// lines (what it wrote where) that -q silences, details that -v adds,
// complaints on standard error, and a progress line on a terminal.
#ifndef BOOTWRIGHT_TOOL_CONSOLE_H
#define BOOTWRIGHT_TOOL_CONSOLE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace bw::tool {

enum class verbosity { quiet, normal, verbose };

// Set once, from -q or -v, before the command starts its work.
void set_verbosity(verbosity level);
verbosity current_verbosity();

// Status lines go to standard error from now on: standard output carries
// the command's data.
void status_to_stderr();

// The command's output: a listing, a verdict, JSON.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// What the command did ("... written to ..."): silenced by -q.
void status(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Status lines that `print` writes on standard output itself: silenced by
// -q, and sent where status() sends them.
void status_by(const std::function<void()> &print);
// More of what it does, under -v only, on standard error.
void explain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// What went wrong: "bootwright: " and the text, on standard error.
void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One line on standard error that counts the bytes of a long piece of work
// as it goes, rewritten in place, and erased when the work ends. It shows
// only on a terminal, not under -q, and only once the work has taken a
// second: quick work and pipes see nothing. Bytes may be counted from any
// thread; only the thread that made it draws.
class progress {
public:
	// `what` names the work ("signing image.fit"); `total` is the bytes
	// it will count, 0 when not known.
	progress(std::string what, uint64_t total);
	~progress();
	progress(const progress &) = delete;
	progress &operator=(const progress &) = delete;

	// `bytes` more are done.
	void add(uint64_t bytes);
	// Redraws the line if it is due; add() calls it on its own thread.
	void draw();

private:
	std::string what_;
	uint64_t total_;
	std::atomic<uint64_t> done_{0};
	bool enabled_;
	bool drawn_ = false;
	std::chrono::steady_clock::time_point start_, next_;
	const void *owner_; // the thread that draws
};

} // namespace bw::tool

#endif
