#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Times the commands that write a FIT holding one 64 MiB image against the
openssl command doing the same cryptographic work, whole processes,
alternated, in one run:
  - `bootwright fit sign` (hash node, image signature and configuration
    signature) against `openssl dgst -sha256` of the FIT (goal: 1.2);
  - `bootwright fit encrypt` (AES-256-CBC) against `openssl enc` of the
    image (goal: 1.1).
Each result is checked first: the signed FIT verifies, and the enciphered
FIT holds the very bytes `openssl enc` makes.

bootwright makes its outputs durable (the staged file reaches the disk
before it replaces the target) and openssl does not, so on a disk the
ratio carries the time the disk takes to write 64 MiB. --dir on a tmpfs
(such as /dev/shm) takes the disk out of both.

usage: fit_write_speed.py BOOTWRIGHT [RUNS] [--dir DIR]
"""
import os
import subprocess
import sys
import tempfile

from side_by_side import MIB, command_line, medians, report, run

SIGNED = """/dts-v1/;
/ {
	images {
		kernel {
			data = /incbin/("kernel.bin");
			hash-1 { algo = "sha256"; };
			signature-1 { algo = "sha256,rsa2048"; key-name-hint = "dev"; };
		};
	};
	configurations {
		default = "conf-1";
		conf-1 {
			kernel = "kernel";
			signature-1 { algo = "sha256,rsa2048"; key-name-hint = "dev"; };
		};
	};
};
"""

CIPHERED = """/dts-v1/;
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
"""


def compile_its(name, text):
    with open(name + ".its", "w") as f:
        f.write(text)
    run("dtc", "-q", "-I", "dts", "-O", "dtb", "-o", name + ".itb", name + ".its")


def sign_case(tool, runs):
    run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
        "-out", "dev.pem", stderr=subprocess.DEVNULL)
    compile_its("unsigned", SIGNED)
    sign = [tool, "fit", "sign", "--key-dir", ".", "--keys", "ctl.dtb", "--require", "conf",
            "--output", "signed.itb", "unsigned.itb"]
    digest = ["openssl", "dgst", "-sha256", "unsigned.itb"]
    run(*sign)  # must pass, and warms the page cache
    run(tool, "fit", "verify", "--keys", "ctl.dtb", "signed.itb")
    run(*digest)
    median = medians([("sign", sign), ("digest", digest)], runs)
    report(os.path.getsize("unsigned.itb"), runs,
           [("bootwright fit sign", median["sign"]),
            ("openssl dgst -sha256", median["digest"])], 1.2)


def encrypt_case(tool, runs):
    key, iv = os.urandom(32), os.urandom(16)
    with open("kernel-key.bin", "wb") as f:
        f.write(key)
    with open("kernel-iv.bin", "wb") as f:
        f.write(iv)
    compile_its("plain", CIPHERED)
    encrypt = [tool, "fit", "encrypt", "--key-dir", ".", "--keys", "cipher.dtb",
               "--output", "ciphered.itb", "plain.itb"]
    openssl = ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex(),
               "-in", "kernel.bin", "-out", "kernel.enc"]
    run(*encrypt)
    run(*openssl)
    with open("ciphered.itb", "rb") as f, open("kernel.enc", "rb") as g:
        if g.read() not in f.read():
            raise SystemExit("the FIT does not hold what openssl enciphers")
    median = medians([("encrypt", encrypt), ("openssl", openssl)], runs)
    report(os.path.getsize("kernel.bin"), runs,
           [("bootwright fit encrypt", median["encrypt"]),
            ("openssl enc -aes-256-cbc", median["openssl"])], 1.1)


def main() -> int:
    parsed = command_line(sys.argv[1:])
    if not parsed:
        print(__doc__, file=sys.stderr)
        return 2
    tool, runs, where = parsed
    with tempfile.TemporaryDirectory(dir=where) as work:
        os.chdir(work)
        with open("kernel.bin", "wb") as f:
            f.write(os.urandom(64 * MIB))
        sign_case(tool, runs)
        print()
        encrypt_case(tool, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
