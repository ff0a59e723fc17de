# SPDX-License-Identifier: BSD-2-Clause
# The two commands of a fresh machine: `make demo` and `make test`.
JOBS ?= $(shell nproc)
# The builds below are make runs of their own: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: demo test deb deps configure build build-asan build-fuzz fuzz format format-check clean

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset default >/dev/null

build: configure
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# Only the command and the UEFI images that the demo runs.
demo: configure
	cmake --build --preset default -j $(JOBS) --target demo_parts
	scripts/demo build/default

# The Debian packages (bootwright, libbootwright-dev, bootwright-efi) with
# dpkg-buildpackage, in build/deb.
deb: deps
	scripts/build-deb --jobs $(JOBS) build/deb

# libFuzzer targets (clang): `make fuzz` runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 600
build-fuzz: deps
	@cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

fuzz: build-fuzz
	fuzz/run --build build/fuzz --seconds $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# One house style (.clang-format): `make format` applies it.
format: deps
	@scripts/format

format-check: deps
	@scripts/format --check
	@scripts/spdx --check

test: format-check build build-asan build-fuzz
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)

clean:
	rm -rf build
