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
import subprocess
import sys
import tempfile

from side_by_side import MIB, medians, report, run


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
        median = medians([("decrypt", decrypt), ("openssl", openssl)], runs)
        size = os.path.getsize("kernel.enc")
    report(size, runs, [("bootwright fit decrypt", median["decrypt"]),
                        ("openssl enc -d -aes-256-cbc", median["openssl"])], 1.1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
