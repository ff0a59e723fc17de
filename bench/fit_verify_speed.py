#!/usr/bin/env python3
"""Times `bootwright fit verify` of a FIT with one 64 MiB signed image and a
signed configuration against `openssl dgst -sha256` over the same file:
whole processes, alternated, in one run. Verification is bounded by hashing,
so the ratio of the medians should stay close to 1.

usage: fit_verify_speed.py BOOTWRIGHT [RUNS]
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
        times = {"verify": [], "digest": []}
        for _ in range(runs):
            for name, cmd in (("verify", verify), ("digest", digest)):
                start = time.perf_counter()
                run(*cmd)
                times[name].append(time.perf_counter() - start)
        size = os.path.getsize("fit.itb")
    v = statistics.median(times["verify"])
    d = statistics.median(times["digest"])
    print(f"file: {size / MIB:.1f} MiB, {runs} runs each, medians")
    print(f"bootwright fit verify : {v * 1000:8.1f} ms  ({size / MIB / v:7.1f} MiB/s)")
    print(f"openssl dgst -sha256  : {d * 1000:8.1f} ms  ({size / MIB / d:7.1f} MiB/s)")
    print(f"ratio verify/digest   : {v / d:.3f} (goal: at most 1.05)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
