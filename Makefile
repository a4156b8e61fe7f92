# Thin wrapper around CMake; see README.md.
BUILD   ?= build
PACKAGES = cmake g++ make libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev librsvg2-bin
# The Windows build and the suite under Wine (wine32 needs the i386 architecture).
PACKAGES += mingw-w64 wine wine64 wine32
# The console serves with cpp-httplib; its browser test drives Chromium.
PACKAGES += libcpp-httplib-dev chromium
# The Wine device clock is built for the i386 programs too.
PACKAGES += gcc-multilib

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  i386="dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386"; \
	  if [ "$$(id -u)" = 0 ]; then sh -c "$$i386" && apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then sudo sh -c "$$i386" && sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else echo "missing Debian packages:$$missing"; echo "install them with: sudo apt-get install$$missing"; exit 1; fi; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j$$(nproc) -- --no-print-directory

test: build
	cd $(BUILD) && ctest --output-on-failure -j$$(nproc)
	$(MAKE) --no-print-directory test-checked

# Only the programs (zrvdevice brings the two tools): tests and benchmarks wait for `make test`.
demo: configure
	cmake --build $(BUILD) -j$$(nproc) --target zrvdevice -- --no-print-directory
	$(BUILD)/bin/zrvdevice demo

bench: build
	$(BUILD)/bin/zrv_bench
	bench/starts.sh $(BUILD)/bin
	bench/wine_commands.sh $(BUILD)/bin

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)

# --- Checked builds (docs/reliability.md): clang, each in a build folder of its own ---
# test-asan: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer;
# test-tsan: the tests of threaded code under ThreadSanitizer; fuzz: each fuzzer
# for FUZZ_SECONDS from its corpus. Any report, from a test or a program it
# started, fails (tests/sanitized.sh, fuzz/run.sh).
ASAN_BUILD   ?= build-asan
TSAN_BUILD   ?= build-tsan
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 4
CHECKED       = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
# The radio's thread, the window system across threads, the service beside a scenario.
TSAN_TARGETS  = cell_test cell_host_test census_test window_system_test service_test
TSAN_SUITES   = ^(CellResources|CellText|CellTool|CellHostTest|CensusTest|WindowSystemTest|DialogTemplate|ServiceTest|HostServiceTest)\.

.PHONY: test-checked test-asan test-tsan fuzz
# clang with its sanitizer and fuzzer runtimes; llvm-symbolizer names the lines of a report.
test-checked test-asan test-tsan fuzz: PACKAGES += clang libclang-rt-14-dev llvm

test-checked: test-asan test-tsan fuzz

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CHECKED) -DZRV_SANITIZE=address,undefined >/dev/null
	cmake --build $(ASAN_BUILD) -j$$(nproc) -- --no-print-directory
	tests/sanitized.sh $(ASAN_BUILD) -j$$(nproc)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CHECKED) -DZRV_SANITIZE=thread -DZRV_WINE=OFF >/dev/null
	cmake --build $(TSAN_BUILD) -j$$(nproc) --target $(TSAN_TARGETS) -- --no-print-directory
	tests/sanitized.sh $(TSAN_BUILD) -j$$(nproc) -R '$(TSAN_SUITES)'

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) $(CHECKED) -DZRV_SANITIZE=address,undefined -DZRV_FUZZ=ON -DZRV_WINE=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j$$(nproc) --target fuzzers -- --no-print-directory
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)
