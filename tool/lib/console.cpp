// SPDX-License-Identifier: BSD-2-Clause
#include "console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>
#include <utility>

namespace bw::tool {
namespace {

// How the process talks: set from the command line before any work, read
// by every message. One setting for the process, as its streams are.
verbosity level = verbosity::normal;
bool status_on_stderr = false;

// The progress line up now, if any: status and complaints erase it first,
// so that no message lands in the middle of it.
progress *shown = nullptr;

void erase_progress()
{
	if (shown)
		std::fputs("\r\033[K", stderr);
}

// A thread's identity, for drawing from the thread that owns the line only.
const void *this_thread_key()
{
	static thread_local char key;
	return &key;
}

std::string amount(uint64_t bytes)
{
	char text[32];
	if (bytes >= (uint64_t(1) << 30))
		std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(1 << 30));
	else
		std::snprintf(text, sizeof text, "%.0f MiB", double(bytes) / double(1 << 20));
	return text;
}

constexpr auto show_after = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(200);

} // namespace

void set_verbosity(verbosity to)
{
	level = to;
}

verbosity current_verbosity()
{
	return level;
}

void status_to_stderr()
{
	status_on_stderr = true;
}

namespace {

// Writes a message on `to`. Standard error first takes what standard output
// holds back, so that the two keep their order on a terminal, and clears
// the progress line, so that no text lands in the middle of it.
void write_message(FILE *to, const char *prefix, const char *fmt, va_list ap)
{
	if (to == stderr) {
		std::fflush(stdout);
		erase_progress();
	}
	std::fputs(prefix, to);
	std::vfprintf(to, fmt, ap);
}

} // namespace

void say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	write_message(stdout, "", fmt, ap);
	va_end(ap);
}

void status(const char *fmt, ...)
{
	if (level == verbosity::quiet)
		return;
	va_list ap;
	va_start(ap, fmt);
	write_message(status_on_stderr ? stderr : stdout, "", fmt, ap);
	va_end(ap);
}

void status_by(const std::function<void()> &print)
{
	if (level == verbosity::quiet)
		return;
	if (!status_on_stderr) {
		print();
		return;
	}
	// Standard output is borrowed by standard error while `print` runs.
	std::fflush(stdout);
	erase_progress();
	const int kept = dup(STDOUT_FILENO);
	if (kept < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
		if (kept >= 0)
			close(kept);
		return; // silenced rather than mixed into the data
	}
	print();
	std::fflush(stdout);
	dup2(kept, STDOUT_FILENO);
	close(kept);
}

void explain(const char *fmt, ...)
{
	if (level != verbosity::verbose)
		return;
	va_list ap;
	va_start(ap, fmt);
	write_message(stderr, "", fmt, ap);
	va_end(ap);
}

void complain(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	write_message(stderr, "bootwright: ", fmt, ap);
	va_end(ap);
}

progress::progress(std::string what, uint64_t total)
	: what_(std::move(what)), total_(total),
	  enabled_(level != verbosity::quiet && isatty(STDERR_FILENO) && !shown),
	  start_(std::chrono::steady_clock::now()), next_(start_ + show_after),
	  owner_(this_thread_key())
{
}

progress::~progress()
{
	if (drawn_) {
		std::fputs("\r\033[K", stderr);
		std::fflush(stderr);
	}
	if (shown == this)
		shown = nullptr;
}

void progress::add(uint64_t bytes)
{
	done_.fetch_add(bytes, std::memory_order_relaxed);
	if (enabled_ && this_thread_key() == owner_)
		draw();
}

void progress::draw()
{
	if (!enabled_)
		return;
	const auto now = std::chrono::steady_clock::now();
	if (now < next_)
		return;
	next_ = now + redraw_every;
	const uint64_t done = std::min(done_.load(std::memory_order_relaxed), total_);
	const double seconds = std::chrono::duration<double>(now - start_).count();
	// A total of 0 is not known (a pipe): the bytes alone then.
	const uint64_t so_far = done_.load(std::memory_order_relaxed);
	std::string line = "\r\033[K" + what_ + ": " + amount(total_ ? done : so_far);
	char tail[64];
	if (total_) {
		std::snprintf(tail, sizeof tail, " of %s (%d%%)", amount(total_).c_str(),
			      int(double(done) * 100.0 / double(total_)));
		line += tail;
	}
	if (level == verbosity::verbose && seconds > 0) {
		std::snprintf(tail, sizeof tail, ", %.0f MiB/s",
			      double(done) / double(1 << 20) / seconds);
		line += tail;
	}
	std::fflush(stdout);
	std::fputs(line.c_str(), stderr);
	std::fflush(stderr);
	drawn_ = true;
	shown = this;
}

} // namespace bw::tool
