# The two commands of a fresh machine: `make demo` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: demo test deps build build-asan clean

deps:
	scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

demo: build
	scripts/demo build/default

test: build build-asan
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)

clean:
	rm -rf build
