#!/usr/bin/env python3
"""Times `bootwright fit decrypt` of a FIT with one 64 MiB AES-256 image
against `openssl enc -d -aes-256-cbc` over the same ciphered bytes: whole
processes, alternated, in one run. Deciphering is bounded by AES, so the
ratio of the medians should stay close to 1 (goal: at most 1.1).

The FIT is made by `bootwright fit encrypt`; its ciphered data must be the
very bytes that `openssl enc` makes of the image, and both outputs must be
the original image.

usage: fit_decrypt_speed.py BOOTWRIGHT [RUNS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    tool = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        key, iv = os.urandom(32), os.urandom(16)
        with open("kernel-key.bin", "wb") as f:
            f.write(key)
        with open("kernel-iv.bin", "wb") as f:
            f.write(iv)
        with open("kernel.bin", "wb") as f:
            f.write(os.urandom(64 * MIB))
        with open("fit.its", "w") as f:
            f.write("""/dts-v1/;
/ {
	images {
		kernel {
			data = /incbin/("kernel.bin");
			cipher {
				algo = "aes256";
				key-name-hint = "kernel-key";
				iv-name-hint = "kernel-iv";
			};
		};
	};
};
""")
        run("dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "fit.itb", "fit.its")
        run(tool, "fit", "encrypt", "--key-dir", ".", "--keys", "ctl.dtb", "fit.itb")
        run("openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex(),
            "-in", "kernel.bin", "-out", "kernel.enc")
        with open("fit.itb", "rb") as f, open("kernel.enc", "rb") as g:
            if g.read() not in f.read():
                print("the FIT does not hold what openssl enciphers", file=sys.stderr)
                return 1
        decrypt = [tool, "fit", "decrypt", "--keys", "ctl.dtb", "--image", "kernel",
                   "--output", "plain-bw.bin", "fit.itb"]
        openssl = ["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex(),
                   "-in", "kernel.enc", "-out", "plain-ossl.bin"]
        # Both must give the image back, and this warms the page cache.
        run(*decrypt)
        run(*openssl)
        for out in ("plain-bw.bin", "plain-ossl.bin"):
            run("cmp", "kernel.bin", out)
        times = {"decrypt": [], "openssl": []}
        for _ in range(runs):
            for name, cmd in (("decrypt", decrypt), ("openssl", openssl)):
                start = time.perf_counter()
                run(*cmd)
                times[name].append(time.perf_counter() - start)
        size = os.path.getsize("kernel.enc")
    d = statistics.median(times["decrypt"])
    o = statistics.median(times["openssl"])
    print(f"ciphered image: {size / MIB:.1f} MiB, {runs} runs each, medians")
    print(f"bootwright fit decrypt    : {d * 1000:8.1f} ms  ({size / MIB / d:7.1f} MiB/s)")
    print(f"openssl enc -d -aes-256-cbc: {o * 1000:7.1f} ms  ({size / MIB / o:7.1f} MiB/s)")
    print(f"ratio decrypt/openssl     : {d / o:.3f} (goal: at most 1.1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
