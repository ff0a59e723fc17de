# SPDX-License-Identifier: BSD-2-Clause
"""Whole-process timing shared by the speed scripts: commands run alternated
in one session, so both sides see the same machine, and compared by median."""
import os
import statistics
import subprocess
import time

MIB = 1024 * 1024


def run(*cmd, **kw):
    """Runs cmd, failing loudly; its standard output is discarded."""
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def medians(commands, runs):
    """commands: (name, argv) pairs. Runs each `runs` times, alternated;
    returns the median wall time of each, in seconds, by name."""
    times = {name: [] for name, _ in commands}
    for _ in range(runs):
        for name, argv in commands:
            start = time.perf_counter()
            run(*argv)
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def report(size, runs, rows, goal):
    """Prints one line per (label, seconds) row and the ratio of the first to
    the second against goal."""
    print(f"file: {size / MIB:.1f} MiB, {runs} runs each, medians")
    for label, seconds in rows:
        print(f"{label:28}: {seconds * 1000:8.1f} ms  ({size / MIB / seconds:7.1f} MiB/s)")
    a, b = rows[0][1], rows[1][1]
    print(f"{'ratio first/second':28}: {a / b:.3f} (goal: at most {goal})")


def command_line(argv):
    """BOOTWRIGHT [RUNS] [--dir DIR] of a speed script: (tool, runs, dir),
    dir None for the default temporary directory; None when malformed."""
    args = list(argv)
    where = None
    if "--dir" in args:
        at = args.index("--dir")
        if at + 1 >= len(args):
            return None
        where = args[at + 1]
        del args[at:at + 2]
    if not args:
        return None
    return os.path.abspath(args[0]), int(args[1]) if len(args) > 1 else 9, where
