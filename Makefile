# ORVEX — the two commands: `make run` and `make test`. Both install what is missing first.
BUILD     ?= build
ORVEX_ADDR ?= :8080
ORVEX_DB  ?= ./orvex.db
APT_PKGS  := $(shell grep -v '^\s*\#' deps/apt.txt | xargs)
SUDO      := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS      ?= $(shell nproc)

.PHONY: run test build deps apt npm configure unit e2e wincheck fuzz bench bench-http clean

run: build
	ORVEX_ADDR=$(ORVEX_ADDR) ORVEX_DB=$(ORVEX_DB) ./$(BUILD)/orvex

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory e2e
	$(MAKE) --no-print-directory wincheck
	$(MAKE) --no-print-directory fuzz

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Order-only on apt: cmake and npm must be installed first even under -j, but a package check
# alone never forces a new configure or npm install.
$(BUILD)/build.ninja: CMakeLists.txt deps/node_modules/.package-lock.json | apt
	cmake -S . -B $(BUILD) -G Ninja

deps: apt npm

# Installs the Debian packages of deps/apt.txt that are not yet installed.
apt:
	@missing=$$(for p in $(APT_PKGS); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installiere: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
	@command -v node >/dev/null && command -v npm >/dev/null || \
	  (DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq nodejs npm)

npm: deps/node_modules/.package-lock.json

deps/node_modules/.package-lock.json: deps/package.json deps/package-lock.json | apt
	cd deps && npm ci --no-audit --no-fund
	touch $@

# Browser tests: Debian's chromium driven by playwright-core against the real server.
# One file at a time: each starts its own server and browser, and Node 18's runner has no
# concurrency option.
e2e: build
	@for f in tests/e2e/*.test.mjs; do \
	  [ -e "$$f" ] || continue; \
	  ORVEX_BINARY=$(CURDIR)/$(BUILD)/orvex NODE_PATH=$(CURDIR)/deps/node_modules \
	  node --test "$$f" || exit 1; \
	done

# The Windows service layer compiles against the real Win32 headers.
wincheck:
	@for f in $$(find src -name '*_windows.cpp'); do \
	  echo "Windows-Prüfung: $$f"; \
	  x86_64-w64-mingw32-g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Isrc $$f || exit 1; \
	done

# The WebAuthn parsers under libFuzzer with ASan and UBSan, built by clang apart from the main
# build, for FUZZ_SECONDS (60 by default).
fuzz: deps
	tests/fuzz/run.sh

bench: build
	$(MAKE) -C bench

# The stock pages over HTTP beside bare SQL and nginx; installs wrk and nginx (bench/apt.txt).
bench-http: build
	bench/http_bench.sh BUILD=$(BUILD)

clean:
	rm -rf $(BUILD)
