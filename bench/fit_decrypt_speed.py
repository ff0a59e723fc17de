#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Times `bootwright fit decrypt` of a FIT with one 64 MiB AES-256 image
against `openssl enc -d -aes-256-cbc` over the same ciphered bytes, and
compares the peak memory (maximum resident set) of both: whole processes,
alternated, in one run. Deciphering is bounded by AES, so the ratio of the
medians should stay close to 1 (goal: at most 1.1), and since decrypt
streams its peak should stay within a few MiB of openssl's.

Two FITs: one without hash nodes, and one whose image has a sha256 hash
node over the ciphertext, which decrypt checks in the same pass (openssl
hashes nothing, so that case also shows `openssl dgst -sha256` of the
ciphertext as the cost of the hash alone).

The FITs are made by `bootwright fit encrypt`; their ciphered data must be
the very bytes that `openssl enc` makes of the image, and every output must
be the original image. Our output is made durable (fdatasync) before it
replaces the target; openssl's is not, so on a disk the ratio carries the
time the disk takes to write 64 MiB; --dir on a tmpfs (such as /dev/shm)
takes the disk out of both. GNU time (/usr/bin/time, Debian's `time`)
measures the peak memory, its own ~2 MiB included on both sides.

usage: fit_decrypt_speed.py BOOTWRIGHT [RUNS] [--dir DIR]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from side_by_side import MIB, command_line, report, run

ITS = """/dts-v1/;
/ {
	images {
		kernel {
			data = /incbin/("kernel.bin");
%s			cipher {
				algo = "aes256";
				key-name-hint = "kernel-key";
				iv-name-hint = "kernel-iv";
			};
		};
	};
};
"""
HASH_NODE = """			hash-1 {
				algo = "sha256";
			};
"""


def timed(argv):
    """Runs argv; its wall time in seconds and peak resident set in KiB.
    GNU time measures the peak: a child of this script would inherit the
    script's own high-water mark, which holds the 64 MiB image it made."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        run("/usr/bin/time", "-f", "%M", "-o", peak.name, *argv)
        elapsed = time.perf_counter() - start
        return elapsed, int(peak.read().split()[-1])


def side_by_side(commands, runs):
    """commands: (name, argv) pairs, run alternated `runs` times each; the
    median time and the largest peak memory of each, by name."""
    times = {name: [] for name, _ in commands}
    peaks = {name: 0 for name, _ in commands}
    for _ in range(runs):
        for name, argv in commands:
            seconds, peak = timed(argv)
            times[name].append(seconds)
            peaks[name] = max(peaks[name], peak)
    return {name: statistics.median(t) for name, t in times.items()}, peaks


def make_fit(tool, name, hashed):
    with open(name + ".its", "w") as f:
        f.write(ITS % (HASH_NODE if hashed else ""))
    run("dtc", "-q", "-I", "dts", "-O", "dtb", "-o", name + ".itb", name + ".its")
    run(tool, "fit", "encrypt", "--key-dir", ".", "--keys", name + "-ctl.dtb", name + ".itb")
    # Enciphering fills the hash node over the ciphertext.


def main() -> int:
    parsed = command_line(sys.argv[1:])
    if not parsed:
        print(__doc__, file=sys.stderr)
        return 2
    tool, runs, where = parsed
    with tempfile.TemporaryDirectory(dir=where) as work:
        os.chdir(work)
        key, iv = os.urandom(32), os.urandom(16)
        with open("kernel-key.bin", "wb") as f:
            f.write(key)
        with open("kernel-iv.bin", "wb") as f:
            f.write(iv)
        with open("kernel.bin", "wb") as f:
            f.write(os.urandom(64 * MIB))
        run("openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex(),
            "-in", "kernel.bin", "-out", "kernel.enc")
        size = os.path.getsize("kernel.enc")
        openssl = ["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex(),
                   "-in", "kernel.enc", "-out", "plain-ossl.bin"]
        for name, hashed in (("plain", False), ("hashed", True)):
            make_fit(tool, name, hashed)
            with open(name + ".itb", "rb") as f, open("kernel.enc", "rb") as g:
                if g.read() not in f.read():
                    print("the FIT does not hold what openssl enciphers", file=sys.stderr)
                    return 1
            # Nothing vouches for the image without a hash node.
            decrypt = [tool, "fit", "decrypt", "--keys", name + "-ctl.dtb", "--image",
                       "kernel", "--output", "plain-bw.bin", name + ".itb"]
            if not hashed:
                decrypt.append("--unverified")
            commands = [("decrypt", decrypt), ("openssl", openssl)]
            if hashed:
                commands.append(("dgst", ["openssl", "dgst", "-sha256", "kernel.enc"]))
            # Each must give the image back, and this warms the page cache.
            for _, argv in commands:
                run(*argv)
            for out in ("plain-bw.bin", "plain-ossl.bin"):
                run("cmp", "kernel.bin", out)
            median, peak = side_by_side(commands, runs)
            print("without hash nodes:" if not hashed else
                  "\nwith a sha256 hash node over the ciphertext:")
            rows = [("bootwright fit decrypt", median["decrypt"]),
                    ("openssl enc -d -aes-256-cbc", median["openssl"])]
            if hashed:
                rows.append(("openssl dgst -sha256", median["dgst"]))
            report(size, runs, rows, 1.1)
            print(f"{'peak memory, bootwright':28}: {peak['decrypt'] / 1024:8.1f} MiB")
            print(f"{'peak memory, openssl enc':28}: {peak['openssl'] / 1024:8.1f} MiB")
            print(f"{'peak difference':28}: "
                  f"{(peak['decrypt'] - peak['openssl']) / 1024:8.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
