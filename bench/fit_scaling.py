#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""How `bootwright fit sign` and `fit verify` grow with the size of a FIT:
whole processes timed over FITs of 1, 10, 100 and 1000 configurations (each
booting three small images of its own, with sha256 hash nodes and a signed
configuration) and of 1, 10, 100 and 1000 images (each with a hash node and
an image signature of its own, one configuration). Prints the median time
of each size and the growth exponent between sizes: 1 is linear, 2 quadratic.
The goal: 1000 configurations take at most 10 times as long as 100.

usage: fit_scaling.py BOOTWRIGHT [RUNS] [--sizes=1,10,100,1000]
"""
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from side_by_side import run

DATA = bytes(range(64))


def config_series_its(count):
    """`count` configurations, each booting three images of its own."""
    images, confs = [], []
    for i in range(count):
        for kind in ("kernel", "fdt", "ramdisk"):
            images.append(f"""		{kind}-{i} {{
			data = [{DATA.hex()}];
			hash-1 {{ algo = "sha256"; }};
		}};
""")
        confs.append(f"""		conf-{i} {{
			kernel = "kernel-{i}";
			fdt = "fdt-{i}";
			ramdisk = "ramdisk-{i}";
			signature-1 {{ algo = "sha256,rsa2048"; key-name-hint = "cfg"; }};
		}};
""")
    return images, confs


def image_series_its(count):
    """`count` images with a signature each, one configuration."""
    images = [f"""		image-{i} {{
			data = [{DATA.hex()}];
			hash-1 {{ algo = "sha256"; }};
			signature-1 {{ algo = "sha256,rsa2048"; key-name-hint = "img"; }};
		}};
""" for i in range(count)]
    confs = ["""		conf-1 {
			kernel = "image-0";
		};
"""]
    return images, confs


def write_fit(path, images, confs):
    with open(path + ".its", "w") as f:
        f.write("/dts-v1/;\n/ {\n\timages {\n" + "".join(images) + "\t};\n" +
                "\tconfigurations {\n" + "".join(confs) + "\t};\n};\n")
    run("dtc", "-q", "-I", "dts", "-O", "dtb", "-o", path, path + ".its")


def median_time(argv, runs, prepare=None):
    times = []
    for _ in range(runs):
        if prepare:
            prepare()
        start = time.perf_counter()
        run(*argv)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def series(tool, name, make_its, require, sizes, runs):
    print(f"{name}:")
    print(f"{'size':>6} {'sign ms':>10} {'verify ms':>10}")
    rows = []
    for n in sizes:
        images, confs = make_its(n)
        write_fit("base.itb", images, confs)
        sign = [tool, "fit", "sign", "--key-dir", ".", "--keys", "ctl.dtb", "--require",
                require, "--output", "signed.itb", "base.itb"]
        fresh_keys = lambda: os.path.exists("ctl.dtb") and os.remove("ctl.dtb")
        fresh_keys()
        run(*sign)  # must pass, and warms the page cache
        verify = [tool, "fit", "verify", "--keys", "ctl.dtb", "signed.itb"]
        run(*verify)
        # Fewer runs for the large sizes, whose times vary less.
        n_runs = max(3, runs if n < 1000 else runs // 2)
        t_sign = median_time(sign, n_runs, fresh_keys)
        if not os.path.exists("ctl.dtb"):
            run(*sign)
        t_verify = median_time(verify, n_runs)
        rows.append((n, t_sign, t_verify))
        print(f"{n:>6} {t_sign * 1000:>10.1f} {t_verify * 1000:>10.1f}", flush=True)
    for (n0, s0, v0), (n1, s1, v1) in zip(rows, rows[1:]):
        k = math.log(n1 / n0)
        print(f"  {n0:>4} -> {n1:<4} growth exponent: sign {math.log(s1 / s0) / k:5.2f}, "
              f"verify {math.log(v1 / v0) / k:5.2f}; time ratio sign {s1 / s0:6.2f}, "
              f"verify {v1 / v0:6.2f}")
    return rows


def main() -> int:
    args = [a for a in sys.argv[1:] if not a.startswith("--sizes")]
    sizes = [1, 10, 100, 1000]
    for a in sys.argv[1:]:
        if a.startswith("--sizes"):
            sizes = [int(s) for s in a.split("=", 1)[1].split(",")]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    tool = os.path.abspath(args[0])
    runs = int(args[1]) if len(args) > 1 else 5
    if not shutil.which("dtc"):
        print("dtc is needed", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        for name in ("img", "cfg"):
            run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                "rsa_keygen_bits:2048", "-out", name + ".pem", stderr=subprocess.DEVNULL)
        series(tool, "configurations (3 images each, signed configuration)",
               config_series_its, "conf", sizes, runs)
        series(tool, "images (hash node and signature each, one configuration)",
               image_series_its, "image", sizes, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
