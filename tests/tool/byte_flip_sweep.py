#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Byte-flip sweep: damaged copies of signed FITs, control trees, ciphered
FITs and preloader images go through every command that reads them. Each run
must end with exit 0, 1 or 2, within the time limit, and without a sanitizer
report. A failing mutant is kept in the scratch directory and named.

usage: byte_flip_sweep.py --tool BOOTWRIGHT --keys-dir DIR [--mutants N] [--seed S]
DIR holds rsa2048.pem and the AES key files that signing and enciphering use.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.join(HERE, "..", "..", "fuzz")
LIMIT_SECONDS = 5
SANITIZER_MARKS = ("Sanitizer", "runtime error:")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mutate(data, rng):
    """Flips one to four bytes, or cuts the file short."""
    out = bytearray(data)
    if rng.random() < 0.1:
        return bytes(out[: rng.randrange(len(out))])
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(len(out))
        out[i] = rng.choice((out[i] ^ (1 << rng.randrange(8)), 0x00, 0xFF, rng.randrange(256)))
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--keys-dir", required=True)
    ap.add_argument("--mutants", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=int(os.environ.get("BW_SWEEP_SEED", "1")))
    args = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="bootwright-sweep-")
    control = os.path.join(FUZZ, "data", "control.dtb")
    fit = os.path.join(FUZZ, "data", "fit.dtb")
    cipher = os.path.join(FUZZ, "corpus", "image_decrypt", "cipher.dtb")
    sfp = [os.path.join(FUZZ, "corpus", "sfp_header", n) for n in ("sfp-v0.bin", "sfp-v1.bin")]
    pem = os.path.join(args.keys_dir, "rsa2048.pem")

    # Each kind: the originals it mutates and the commands, with M for the
    # mutant and W for a fresh writable file of the run.
    kinds = [
        ([fit], [
            ["fit", "check", "M"],
            ["fit", "verify", "--keys", control, "M"],
            ["fit", "verify", "--keys", control, "--config", "conf-1", "M"],
            ["fit", "sign", "--key-file", pem, "--keys", "W", "--output", "W.out", "M"],
            ["fit", "encrypt", "--key-dir", args.keys_dir, "--keys", "W", "--output", "W.out", "M"],
        ]),
        ([control], [
            ["fit", "verify", "--keys", "M", fit],
            ["fit", "decrypt", "--keys", "M", "--image", "kernel", "--output", "W.out", cipher],
            ["key", "list", "M"],
            ["key", "export", "--name", "conf", "--output", "W.out", "M"],
            ["key", "export", "--name", "ec", "--output", "W.out", "M"],
        ]),
        ([cipher], [
            ["fit", "decrypt", "--keys", control, "--image", "kernel", "--output", "W.out", "M"],
            ["fit", "decrypt", "--keys", control, "--image", "fdt-1", "--output", "W.out", "M"],
        ]),
        (sfp, [
            ["sfp", "list", "M"],
            ["sfp", "check", "M"],
        ]),
    ]

    # Each mutant goes through one command, the commands taking turns, so
    # that every command meets an equal share of the mutants.
    pairs = [(originals, cmd) for originals, commands in kinds for cmd in commands]
    rng = random.Random(args.seed)
    jobs = []
    for n in range(args.mutants):
        originals, cmd = pairs[n % len(pairs)]
        original = originals[rng.randrange(len(originals))]
        mutant = os.path.join(scratch, "m%05d%s" % (n, os.path.splitext(original)[1]))
        with open(mutant, "wb") as f:
            f.write(mutate(read(original), rng))
        jobs.append((mutant, mutant + ".w", cmd))

    def run(job):
        mutant, work, cmd = job
        shutil.copyfile(control, work)  # a control tree to write keys into
        argv = [args.tool] + [mutant if a == "M" else work if a == "W" else
                              work + ".out" if a == "W.out" else a for a in cmd]
        try:
            p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            return argv, "took longer than %d s" % LIMIT_SECONDS
        err = p.stderr.decode(errors="replace")
        for path in (work, work + ".out"):
            if os.path.exists(path):
                os.remove(path)
        if p.returncode not in (0, 1, 2):
            return argv, "exit status %d\n%s" % (p.returncode, err[-3000:])
        if any(mark in err for mark in SANITIZER_MARKS):
            return argv, "sanitizer report\n" + err[-3000:]
        return argv, None

    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for argv, problem in pool.map(run, jobs):
            if problem:
                failures.append((argv, problem))

    print("%d mutants through %d commands, %d failures (seed %d)"
          % (args.mutants, len(pairs), len(failures), args.seed))
    for argv, problem in failures[:10]:
        print("FAILED: %s\n  %s" % (" ".join(argv), problem))
    if failures:
        print("mutants kept in", scratch)
        return 1
    shutil.rmtree(scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
