# The commands people type. `make test` is what CI runs (through .ci/run).
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
# LEAN_CURL=0 links the system's libcurl instead of the lean one scripts/lean-curl builds.
# make install copies the built program, stripped, to $(DESTDIR)$(PREFIX)/bin.
PREFIX ?= /usr/local

.PHONY: all setup configure build install uninstall test test-unit test-asan test-tsan test-fuzz test-node test-replicas bench demo host-check clean

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTORV_CURL_PREFIX="$$(scripts/lean-curl)" >/dev/null

# The two programs only; `make test` builds the test programs on top.
build: configure
	@cmake --build build -j$(JOBS) --target programs

# Installs what `make build` made; it builds nothing, so `sudo make install` leaves no files
# owned by root in build/. The copy is stripped: the debug information build/torv-mcp keeps
# for stepping through it is most of its size.
install:
	@test -x build/torv-mcp || { echo "build/torv-mcp is missing: run make build first" >&2; exit 1; }
	@install -d "$(DESTDIR)$(PREFIX)/bin"
	@install -s -m 0755 build/torv-mcp "$(DESTDIR)$(PREFIX)/bin/torv-mcp"
	@echo "installed $(DESTDIR)$(PREFIX)/bin/torv-mcp"

uninstall:
	@rm -f "$(DESTDIR)$(PREFIX)/bin/torv-mcp"
	@echo "removed $(DESTDIR)$(PREFIX)/bin/torv-mcp"

# The benchmarks are compiled but not run, so a change that breaks them fails here.
test: configure
	@cmake --build build -j$(JOBS)
	@ctest --test-dir build --output-on-failure -j$(JOBS)
	@cmake --build build -j$(JOBS) --target benchmarks
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-fuzz

# The unit and integration tests, and the fault suite against the whole program, once more
# under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: setup
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTORV_SANITIZE=address -DTORV_CURL_PREFIX="$$(scripts/lean-curl)" >/dev/null
	@cmake --build build-asan -j$(JOBS) --target asan_tests
	@ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j$(JOBS) -L "unit|fault"

# The concurrency-heavy tests under ThreadSanitizer.
test-tsan: setup
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORV_SANITIZE=thread -DTORV_CURL_PREFIX="$$(scripts/lean-curl)" >/dev/null
	@cmake --build build-tsan -j$(JOBS) --target tsan_tests
	@TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j$(JOBS) -L tsan

# A short smoke of every libFuzzer target over its seed corpus and saved crash inputs;
# `scripts/fuzz 600` runs them for ten minutes each.
test-fuzz: setup
	@scripts/fuzz 5

# The deployment test alone: three replicas serving over HTTP behind HAProxy (scripts/replicas),
# driven by the official MCP client.
test-replicas: configure
	@cmake --build build -j$(JOBS) --target programs
	@ctest --test-dir build --output-on-failure -L replicas

bench: build
	@cmake --build build -j$(JOBS) --target benchmarks
	@bench/run

# Builds what it runs itself, quietly: the first screen is the demo, not the compiler.
demo:
	@BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) scripts/demo

# Installs Claude Code and Gemini CLI into build/hosts (not globally, no model key needed),
# adds the built program to each with the README's lines against the sandbox and expects
# their "Connected" health check. Needs the npm registry; not part of `make test`.
host-check: build
	@scripts/host-check

clean:
	rm -rf build build-asan build-tsan build-fuzz build-deps
