#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Keys held by a TPM sign FITs through OpenSSL's store and the TPM's
provider: a software TPM (swtpm) is started for the run, OpenSSL's
configuration loads the tpm2 provider, and `fit sign --key-file` is given a
key made inside the TPM, once as the provider's key file (the private key
wrapped by the TPM, never in the clear) and once as a persistent handle
URI. `fit verify` must accept both, and refuse the FIT once changed.

Exits 77 (skipped) when swtpm or the tpm2 provider is not installed."""
import argparse
import os
import random
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def free_ports():
    """Two free neighbouring TCP ports on the loopback, for swtpm's server
    and its control channel, which the TCTI finds at the next port."""
    for _ in range(100):
        port = random.randrange(20000, 60000)
        socks = []
        try:
            for p in (port, port + 1):
                s = socket.socket()
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return port, port + 1
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no two free neighbouring ports")


def provider_module():
    out = subprocess.run(["openssl", "version", "-m"], capture_output=True, text=True).stdout
    directory = out.split('"')[1] if '"' in out else ""
    return os.path.join(directory, "tpm2.so")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    missing = [p for p in ("swtpm", "tpm2_createprimary")
               if subprocess.run(["sh", "-c", f"command -v {p}"],
                                 capture_output=True).returncode != 0]
    if missing or not os.path.exists(provider_module()):
        print("skipped: swtpm, tpm2-tools or OpenSSL's tpm2 provider is missing "
              "(scripts/install-deps installs them)")
        return SKIP

    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        os.mkdir("state")
        server, ctrl = free_ports()
        tpm = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", "dir=state",
             "--server", f"type=tcp,port={server},bindaddr=127.0.0.1",
             "--ctrl", f"type=tcp,port={ctrl},bindaddr=127.0.0.1",
             "--flags", "not-need-init,startup-clear"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return run_flows(tool, server)
        finally:
            tpm.terminate()
            tpm.wait(timeout=10)


def run_flows(tool, port):
    tcti = f"swtpm:host=127.0.0.1,port={port}"
    with open("openssl.cnf", "w") as f:
        f.write("openssl_conf = init\n[init]\nproviders = providers\n"
                "[providers]\ndefault = on\ntpm2 = on\n[on]\nactivate = 1\n")
    env = dict(os.environ, OPENSSL_CONF=os.path.abspath("openssl.cnf"),
               TPM2OPENSSL_TCTI=tcti, TPM2TOOLS_TCTI=tcti)

    def run(*argv):
        return subprocess.run(argv, capture_output=True, text=True, env=env)

    # The TPM answers once swtpm listens.
    for _ in range(50):
        if run("tpm2_getrandom", "--hex", "4").returncode == 0:
            break
        time.sleep(0.1)
    else:
        check(False, "swtpm did not answer: " + run("tpm2_getrandom", "--hex", "4").stderr)
        return 1

    with open("kernel.bin", "wb") as f:
        f.write(os.urandom(5000))

    def sign_and_verify(what, key_spec):
        fit, control = f"{what}.itb", f"{what}.dtb"
        r = run(tool, "fit", "create", "--kernel", "kernel.bin", "--sign",
                "sha256,rsa2048:tpm", "--output", fit)
        check(r.returncode == 0, f"{what}: fit create: {r.stderr}")
        r = run(tool, "fit", "sign", "--key-file", key_spec, "--keys", control,
                "--require", "conf", fit)
        check(r.returncode == 0, f"{what}: fit sign: {r.stderr}")
        r = run(tool, "fit", "verify", "--keys", control, fit)
        check(r.returncode == 0 and "configuration 'conf-1': signature verified" in r.stdout,
              f"{what}: fit verify: {r.stdout}{r.stderr}")
        # The same verdict against a changed FIT is a refusal.
        data = bytearray(open(fit, "rb").read())
        data[-8] ^= 1
        open(fit, "wb").write(bytes(data))
        r = run(tool, "fit", "verify", "--keys", control, fit)
        check(r.returncode == 1, f"{what}: a changed FIT verified: {r.stdout}")

    # A key made in the TPM, saved as the provider's key file: the TPM's
    # wrapping of the private key, which only that TPM can use.
    r = run("openssl", "genpkey", "-propquery", "?provider=tpm2", "-algorithm", "RSA",
            "-pkeyopt", "bits:2048", "-out", "tpm-key.pem")
    check(r.returncode == 0, f"openssl genpkey in the TPM: {r.stderr}")
    pem = open("tpm-key.pem").read()
    check(pem.startswith("-----BEGIN TSS2 PRIVATE KEY-----"),
          "the key file holds the key in the clear: " + pem.splitlines()[0])
    plain = dict(env)
    del plain["OPENSSL_CONF"]
    r = subprocess.run(["openssl", "pkey", "-in", "tpm-key.pem", "-noout"],
                       capture_output=True, text=True, env=plain)
    check(r.returncode != 0, "OpenSSL without the TPM's provider reads the private key")
    sign_and_verify("key-file", "tpm-key.pem")

    # A key persisted in the TPM, named by the provider's URI. Without a
    # resource manager each tool leaves its objects loaded: they are
    # flushed between the steps.
    steps = [["tpm2_createprimary", "-Q", "-C", "o", "-c", "primary.ctx"],
             ["tpm2_create", "-Q", "-C", "primary.ctx", "-G", "rsa2048", "-u", "k.pub",
              "-r", "k.priv"],
             ["tpm2_load", "-Q", "-C", "primary.ctx", "-u", "k.pub", "-r", "k.priv", "-c",
              "k.ctx"],
             ["tpm2_evictcontrol", "-Q", "-C", "o", "-c", "k.ctx", "0x81000010"]]
    for step in steps:
        r = run(*step)
        check(r.returncode == 0, f"{step[0]}: {r.stderr}")
        if step[0] != "tpm2_load":
            run("tpm2_flushcontext", "-t")
    sign_and_verify("handle", "handle:0x81000010")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
