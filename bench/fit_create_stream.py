#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Peak memory and time of `bootwright fit create --external` of a large
kernel: the data streams from the file into the FIT a piece at a time, so
the peak (the child's ru_maxrss) must stay under 64 MiB whatever the size.

Cases, each run RUNS times (median time, largest peak):
  - a kernel of SIZE MiB (default 1229, about 1.2 GiB) of random bytes with
    a sha256 hash node, read from the file and from a pipe (/dev/stdin);
  - the same with a crc32 hash node: zlib's CRC, and `fit check` of that FIT,
    which checks the CRC through the library;
  - with --old OLD_BOOTWRIGHT, the same commands with another build of the
    command (before streaming: expect gigabytes and several times the time);
  - with --zstd, `--compress zstd` at its default level (3, two threads).

The output goes beside the input, in --dir (default: the temporary
directory); on a tmpfs the disk is left out. The first run of each case
warms the page cache and is not counted.

usage: fit_create_stream.py BOOTWRIGHT [RUNS] [--dir DIR] [--size MIB]
                            [--old OLD_BOOTWRIGHT] [--zstd]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
GOAL_MIB = 64


def measured(argv, stdin_path=None):
    """Runs argv to the end; its wall time (s) and peak resident set (MiB),
    from the rusage of that child alone."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
    finally:
        if stdin_path:
            stdin.close()
    if child.returncode != 0:
        raise SystemExit(f"failed ({child.returncode}): {' '.join(argv)}")
    return elapsed, usage.ru_maxrss / 1024


def case(name, argv, runs, stdin_path=None, size=None):
    measured(argv, stdin_path)
    times, peak = [], 0.0
    for _ in range(runs):
        seconds, rss = measured(argv, stdin_path)
        times.append(seconds)
        peak = max(peak, rss)
    median = statistics.median(times)
    rate = f"  ({size / MIB / median:7.1f} MiB/s)" if size else ""
    # The goal is the streaming one: fit check maps the FIT and is not held
    # to it.
    verdict = "" if "check" in name else ("  ok" if peak < GOAL_MIB else "  over the goal")
    print(f"{name:44}: {median:7.2f} s{rate}  peak {peak:7.1f} MiB{verdict}")
    return peak


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MIB)
            f.write(os.urandom(n))
            left -= n


def main() -> int:
    args = sys.argv[1:]

    def take(flag, has_value=True):
        if flag not in args:
            return None
        at = args.index(flag)
        value = args[at + 1] if has_value else True
        del args[at:at + (2 if has_value else 1)]
        return value

    where, size_mib, old = take("--dir"), take("--size"), take("--old")
    zstd = take("--zstd", False)
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    tool = os.path.abspath(args[0])
    runs = int(args[1]) if len(args) > 1 else 3
    size = int(size_mib or 1229) * MIB
    tools = [("", tool)] + ([("old ", os.path.abspath(old))] if old else [])
    with tempfile.TemporaryDirectory(dir=where) as work:
        kernel, fit = os.path.join(work, "Image"), os.path.join(work, "out.itb")
        write_random(kernel, size)
        print(f"kernel: {size / MIB:.0f} MiB of random bytes; goal: peak under "
              f"{GOAL_MIB} MiB; {runs} runs each, median time, largest peak")
        for label, t in tools:
            create = [t, "fit", "create", "--external", "--output", fit]
            case(f"{label}create --external, sha256", create + ["--kernel", kernel], runs,
                 size=size)
            if not label:
                case("create --external, sha256, from a pipe",
                     create + ["--kernel", "/dev/stdin"], runs, stdin_path=kernel, size=size)
            case(f"{label}create --external, crc32",
                 create + ["--kernel", kernel, "--hash", "crc32"], runs, size=size)
            case(f"{label}check (crc32 through the library)", [t, "fit", "check", fit], runs,
                 size=size)
            if zstd and not label:
                case("create --external, --compress zstd",
                     create + ["--kernel", kernel, "--compress", "zstd"], runs, size=size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
