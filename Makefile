# ORVEX — the two commands: `make run` and `make test`. Both install what is missing first.
BUILD     ?= build
ORVEX_ADDR ?= :8080
ORVEX_DB  ?= ./orvex.db
APT_PKGS  := $(shell grep -v '^\s*\#' deps/apt.txt | xargs)
APT_TEST_PKGS := $(shell grep -v '^\s*\#' deps/apt-test.txt | xargs)
SUDO      := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS      ?= $(shell nproc)

.PHONY: run server test build deps apt apt-test npm configure unit e2e wintest winbcrypt winport winchain windows windows-deps windows-configure windows-smoke setup winsetup release fuzz sanitize sanitize-core bench bench-http bench-browser bench-backup bench-slow clean

run: server
	ORVEX_ADDR=$(ORVEX_ADDR) ORVEX_DB=$(ORVEX_DB) ./$(BUILD)/orvex

# The program and its release tool, with only the packages of deps/apt.txt. A build folder that
# exists keeps its settings; a new one is a plain build (no tests, warnings not fatal).
server: apt npm
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS) --target orvex orvex-release

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory e2e
	$(MAKE) --no-print-directory wintest
	$(MAKE) --no-print-directory winbcrypt
	$(MAKE) --no-print-directory winport
	$(MAKE) --no-print-directory winintegration
	$(MAKE) --no-print-directory winsetup
	$(MAKE) --no-print-directory winchain
	$(MAKE) --no-print-directory fuzz
	$(MAKE) --no-print-directory sanitize-core

# Development and CI: everything with the tests and benchmarks, warnings as errors; with the
# cross compiler (deps/apt-test.txt) also orvex.exe and orvex-release.exe for Windows.
build: deps $(BUILD)/.orvex-dev
	cmake --build $(BUILD) -j $(JOBS)
	@if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then $(MAKE) --no-print-directory windows; fi

# Order-only on the package lists: cmake and npm must be installed first even under -j, but a
# package check alone never forces a new configure or npm install.
$(BUILD)/.orvex-dev: CMakeLists.txt deps/node_modules/.package-lock.json | apt apt-test
	cmake -S . -B $(BUILD) -G Ninja -DORVEX_TESTS=ON -DORVEX_WERROR=ON
	touch $@

deps: apt apt-test npm

# Installs the Debian packages of the given list that are not yet installed.
define apt_install
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installiere: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
endef

# What the server needs (deps/apt.txt), and what the tests need besides (deps/apt-test.txt).
apt:
	$(call apt_install,$(APT_PKGS))
	@command -v node >/dev/null && command -v npm >/dev/null || \
	  (DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq nodejs npm)

apt-test: | apt
	$(call apt_install,$(APT_TEST_PKGS))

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

# The Windows platform layer, cross-compiled with mingw-w64 (static runtime) into a test program
# that runs under wine against wine's own service manager, in a wine prefix made afresh inside
# the build folder. Windows files outside the platform layer are at least compiled.
WIN_BUILD := $(BUILD)/windows
WIN_CXX   := x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -Wall -Wextra -Wpedantic -Werror -Isrc
WIN_SRCS  := src/common/files_windows.cpp src/platform/platform.cpp src/platform/services.cpp src/platform/fake.cpp \
             $(wildcard src/platform/*_windows.cpp) tests/windows/platform_test.cpp
wintest: apt-test
	@mkdir -p $(WIN_BUILD)
	@for f in $$(find src -name '*_windows.cpp' -not -path 'src/platform/*'); do \
	  echo "Windows-Prüfung: $$f"; $(WIN_CXX) -fsyntax-only $$f || exit 1; \
	done
	$(WIN_CXX) -static $(WIN_SRCS) -o $(WIN_BUILD)/platform_test.exe
	@rm -rf $(WIN_BUILD)/prefix
	@export WINEPREFIX=$(CURDIR)/$(WIN_BUILD)/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='; \
	  timeout 300 wine $(WIN_BUILD)/platform_test.exe; rc=$$?; wineserver -k; exit $$rc

# Our bcrypt built by mingw-w64 alone (it needs no library) over the vectors that the Linux
# tests hold against libxcrypt, run under wine in a prefix of its own.
winbcrypt: apt-test
	@mkdir -p $(WIN_BUILD)
	$(WIN_CXX) -O2 -static src/auth/bcrypt.cpp src/auth/bcrypt_pi.cpp tests/windows/bcrypt_test.cpp \
	  -o $(WIN_BUILD)/bcrypt_test.exe
	@rm -rf $(WIN_BUILD)/bcrypt-prefix
	@export WINEPREFIX=$(CURDIR)/$(WIN_BUILD)/bcrypt-prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='; \
	  timeout 300 wine $(WIN_BUILD)/bcrypt_test.exe; rc=$$?; wineserver -k; exit $$rc

# The whole program for Windows x64: $(BUILD_WIN)/orvex.exe and orvex-release.exe, cross-built with
# mingw-w64 (cmake/mingw-w64.cmake) against the libraries tools/windows/deps.sh builds once per
# machine into the user's cache folder (its path lands in $(BUILD_WIN)/deps-prefix).
BUILD_WIN ?= build-win
WINE_ENV  := WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
windows-deps: apt-test
	@mkdir -p $(BUILD_WIN)
	JOBS=$(JOBS) tools/windows/deps.sh > $(BUILD_WIN)/deps-prefix.new
	@mv $(BUILD_WIN)/deps-prefix.new $(BUILD_WIN)/deps-prefix

windows-configure: windows-deps npm
	cmake -S . -B $(BUILD_WIN) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DORVEX_WERROR=ON -DORVEX_WINDOWS_DEPS="$$(cat $(BUILD_WIN)/deps-prefix)"

windows: windows-configure
	cmake --build $(BUILD_WIN) -j $(JOBS) --target orvex orvex-release

# The prebuilt libraries linked into one program that uses each of them, run under wine in a
# wine prefix and a working folder made afresh inside the build folder.
windows-smoke: windows-configure
	cmake --build $(BUILD_WIN) -j $(JOBS) --target deps_smoke
	@rm -rf $(BUILD_WIN)/smoke && mkdir -p $(BUILD_WIN)/smoke/run
	@cd $(BUILD_WIN)/smoke/run && export WINEPREFIX=$(CURDIR)/$(BUILD_WIN)/smoke/prefix $(WINE_ENV); \
	  timeout 300 wine $(CURDIR)/$(BUILD_WIN)/deps_smoke.exe; rc=$$?; wineserver -k; exit $$rc

# orvex.exe under wine (WIN_EXE, made by `make windows` unless given): the integration suite's
# Windows part (tests/integration/windows_test.cpp) run from Linux against it over loopback, then
# the service host under wine's service manager (tests/windows/service_host.sh). Both share one
# wine prefix made afresh for the run and one wineserver kept until the end. The wine processes
# that made the prefix are let end first: right after `wineboot -i` the service manager refuses
# changes to a service it has just created.
.PHONY: winintegration
WIN_EXE ?= $(BUILD_WIN)/orvex.exe
WIN_IT  := $(BUILD)/winintegration
winintegration: build $(if $(filter $(BUILD_WIN)/orvex.exe,$(WIN_EXE)),windows)
	@rm -rf $(WIN_IT) && mkdir -p $(WIN_IT)/prefix
	@export WINEPREFIX=$(CURDIR)/$(WIN_IT)/prefix $(WINE_ENV); \
	  timeout 300 wineboot -i >/dev/null 2>&1 && timeout 60 wineserver -w && wineserver -p; \
	  ORVEX_TEST_BINARY=$(abspath $(WIN_EXE)) ORVEX_TEST_RUNNER=wine timeout 900 \
	    $(BUILD)/test_integration --gtest_filter='Windows.*'; rc=$$?; \
	  timeout 300 tests/windows/service_host.sh $(WIN_EXE) || rc=1; \
	  wineserver -k; exit $$rc

# The Windows setup $(BUILD_WIN)/orvex-setup.exe (packaging/windows/orvex-setup.nsi, makensis)
# from $(BUILD_WIN)/orvex.exe, with the version that build has.
setup: windows
	tools/windows/make_setup.sh $(BUILD_WIN)/orvex.exe "$$(cat $(BUILD_WIN)/version.txt)" $(BUILD_WIN)/orvex-setup.exe

# The setup under wine (tests/windows/setup_test.sh): silent first install, upgrade, a failing
# upgrade, uninstall, in a wine prefix made afresh inside the build folder whose wineserver is
# kept until the end (wine ends services with the prefix's last process). Then the setup's pages
# on a virtual screen, driven by the keyboard, in a prefix of their own
# (tests/windows/setup_gui_test.sh).
WIN_SETUP := $(BUILD)/winsetup
winsetup: build $(if $(filter $(BUILD_WIN)/orvex.exe,$(WIN_EXE)),windows)
	@rm -rf $(WIN_SETUP) && mkdir -p $(WIN_SETUP)/prefix
	@export WINEPREFIX=$(CURDIR)/$(WIN_SETUP)/prefix $(WINE_ENV); \
	  timeout 300 wineboot -i >/dev/null 2>&1 && timeout 60 wineserver -w && wineserver -p; \
	  timeout 600 tests/windows/setup_test.sh $(WIN_EXE) $(BUILD)/orvex-release $(WIN_SETUP); rc=$$?; \
	  wineserver -k; \
	  tests/windows/setup_gui_test.sh $(WIN_EXE) $(WIN_SETUP)/gui || rc=1; exit $$rc

# A release: orvex.exe built with VERSION in a build folder of its own ($(RELEASE_BUILD)), its
# setup, and the manifest signed with the private key in the file KEY, into OUT/windows/ — the
# folder an installation serves as ORVEX_UPDATES_DIR. NOTES (optional) names the notes file.
# Both are made in the build folder first and must verify against the key built into the
# program (a release signed with another key would be refused by every installation); only then
# do they replace the published ones, the setup first.
RELEASE_BUILD ?= build-release
RELEASE_STAGE := $(RELEASE_BUILD)/release/windows
BUILT_IN_KEY = $$(sed -n 's/^constexpr std::string_view kBuiltInPublicKey = "\(.*\)";$$/\1/p' src/updater/manifest.cpp)
release: windows-deps npm server
	@if [ -z "$(VERSION)" ] || [ -z "$(KEY)" ] || [ -z "$(OUT)" ]; then \
	  echo "Aufruf: make release VERSION=2026.12.15.1 KEY=release.key OUT=Ordner [NOTES=notizen.txt]" >&2; exit 2; fi
	@test -f "$(KEY)" || { echo "Schlüsseldatei $(KEY) fehlt" >&2; exit 2; }
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DORVEX_WINDOWS_DEPS="$$(cat $(BUILD_WIN)/deps-prefix)" -DORVEX_VERSION="$(VERSION)"
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target orvex
	@rm -rf $(RELEASE_STAGE) && mkdir -p $(RELEASE_STAGE)
	tools/windows/make_setup.sh $(RELEASE_BUILD)/orvex.exe "$(VERSION)" $(RELEASE_STAGE)/orvex-setup.exe
	$(BUILD)/orvex-release sign --key "$(KEY)" $(RELEASE_STAGE)/orvex-setup.exe "$(VERSION)" $(if $(NOTES),--notes "$(NOTES)")
	@$(BUILD)/orvex-release verify --pubkey "$(BUILT_IN_KEY)" $(RELEASE_STAGE)/latest.json || \
	  { echo "Der Schlüssel $(KEY) ist nicht der ins Programm eingebaute: nichts veröffentlicht" >&2; exit 1; }
	@mkdir -p "$(OUT)/windows"
	cp $(RELEASE_STAGE)/orvex-setup.exe "$(OUT)/windows/.orvex-setup.exe.part" && mv "$(OUT)/windows/.orvex-setup.exe.part" "$(OUT)/windows/orvex-setup.exe"
	cp $(RELEASE_STAGE)/latest.json "$(OUT)/windows/.latest.json.part" && mv "$(OUT)/windows/.latest.json.part" "$(OUT)/windows/latest.json"
	@echo "Veröffentlicht: $(OUT)/windows/orvex-setup.exe, $(OUT)/windows/latest.json (Version $(VERSION))"

# The self-update on Windows end to end under wine (tests/windows/chain/update_chain.sh): the
# chain's two test programs for Windows, their real setups, a Linux ORVEX handing out the
# release, wine's service manager running both services; one wine prefix made afresh for it.
.PHONY: winchain
WIN_CHAIN := $(BUILD)/winchain
winchain: build windows-configure
	cmake --build $(BUILD_WIN) -j $(JOBS) --target orvex-chain-old orvex-chain-new
	timeout 900 tests/windows/chain/update_chain.sh $(BUILD) $(BUILD_WIN) $(WIN_CHAIN)

# The portable helpers on Windows, built by mingw-w64 alone and run under wine in a prefix of
# their own: files and processes (UTF-8 paths, exclusive creation, atomic replace, environment,
# arguments), and the console stop, in a pseudo-terminal (script), where wine's console
# delivers Ctrl+C.
winport: apt-test
	@mkdir -p $(WIN_BUILD)
	$(WIN_CXX) -static src/common/files_windows.cpp src/common/system_windows.cpp tests/windows/files_test.cpp \
	  -lshell32 -o $(WIN_BUILD)/files_test.exe
	$(WIN_CXX) -static src/platform/console_windows.cpp tests/windows/console_test.cpp -o $(WIN_BUILD)/console_test.exe
	@rm -rf $(WIN_BUILD)/port-prefix
	@export WINEPREFIX=$(CURDIR)/$(WIN_BUILD)/port-prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='; \
	  timeout 300 wine $(WIN_BUILD)/files_test.exe; files=$$?; rm -f $(WIN_BUILD)/console_test.txt; \
	  timeout 120 script -qec "wine $(WIN_BUILD)/console_test.exe $(WIN_BUILD)/console_test.txt" /dev/null >/dev/null; \
	  console=$$?; tr -d '\r' < $(WIN_BUILD)/console_test.txt; wineserver -k; [ $$files = 0 ] && [ $$console = 0 ]

# The WebAuthn parsers and the HTTP layer's header pre-scan, chunked decoder, multipart
# parser and body-limit reading under libFuzzer with ASan and UBSan, built by clang apart from
# the main build, for FUZZ_SECONDS (WebAuthn, 60 by default) and HTTP_FUZZ_SECONDS (each HTTP
# target, 60), two targets at a time (FUZZ_PARALLEL).
fuzz: deps
	tests/fuzz/run.sh

# The unit and integration suites under ASan and UBSan, in their own build folder.
SANITIZE_BUILD ?= build-asan
sanitize: deps
	@test -f $(SANITIZE_BUILD)/build.ninja || cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DORVEX_TESTS=ON -DORVEX_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) --timeout 900 -L 'unit|integration'

# The suites most likely to hide a memory fault — the HTTP layer, the SQLite layer, the store
# and the backups — under ASan and UBSan in the same folder: about 4 minutes on 2 cores, where
# `make sanitize` takes about 13 (its build is most of it).
sanitize-core: deps
	@test -f $(SANITIZE_BUILD)/build.ninja || cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DORVEX_TESTS=ON -DORVEX_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target test_http test_db test_store test_backup
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) --timeout 900 \
	  -L '^unit-(http|db|store|backup)$$'

bench: build
	$(MAKE) -C bench

# The stock pages over HTTP beside bare SQL and nginx; installs wrk and nginx (bench/apt.txt).
bench-http: build
	bench/http_bench.sh BUILD=$(BUILD)

# The list and the pinboard in headless Chromium: bytes, first paint, DOMContentLoaded.
bench-browser: build
	node bench/browser_bench.mjs BUILD=$(BUILD)

# Backups of a 1 GB database beside sqlite3 and cp, list latency during a backup, upload memory.
bench-backup: build
	bench/backup_bench.sh BUILD=$(BUILD)

# slowhttptest's slow header, body and read attacks while a client measures /login.
bench-slow: build
	bench/slow_bench.sh BUILD=$(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_WIN) $(RELEASE_BUILD)
