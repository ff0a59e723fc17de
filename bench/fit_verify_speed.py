#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Times `bootwright fit verify` of a FIT with one 64 MiB signed image and a
signed configuration against `openssl dgst -sha256` over the same file:
whole processes, alternated, in one run. Verification is bounded by hashing,
so the ratio of the medians should stay close to 1.

usage: fit_verify_speed.py BOOTWRIGHT [RUNS]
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
        for name in ("img", "cfg"):
            run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                "rsa_keygen_bits:2048", "-out", name + ".pem", stderr=subprocess.DEVNULL)
        with open("kernel.bin", "wb") as f:
            f.write(os.urandom(64 * MIB))
        with open("fit.its", "w") as f:
            f.write("""/dts-v1/;
/ {
	images {
		kernel {
			data = /incbin/("kernel.bin");
			hash-1 { algo = "sha256"; };
			signature-1 { algo = "sha256,rsa2048"; key-name-hint = "img"; };
		};
	};
	configurations {
		conf-1 {
			kernel = "kernel";
			signature-1 { algo = "sha256,rsa2048"; key-name-hint = "cfg"; };
		};
	};
};
""")
        run("dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "fit.itb", "fit.its")
        run(tool, "fit", "sign", "--key-dir", ".", "--keys", "ctl.dtb", "--require", "image",
            "fit.itb")
        run("fdtput", "-t", "s", "ctl.dtb", "/signature/key-cfg", "required", "conf")
        verify = [tool, "fit", "verify", "--keys", "ctl.dtb", "fit.itb"]
        digest = ["openssl", "dgst", "-sha256", "fit.itb"]
        run(*verify)  # must pass, and warms the page cache
        run(*digest)
        median = medians([("verify", verify), ("digest", digest)], runs)
        size = os.path.getsize("fit.itb")
    report(size, runs, [("bootwright fit verify", median["verify"]),
                        ("openssl dgst -sha256", median["digest"])], 1.05)
    return 0


if __name__ == "__main__":
    sys.exit(main())
