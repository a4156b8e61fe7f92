# Thin wrapper around CMake; see README.md.
BUILD   ?= build
PACKAGES = cmake g++ make libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev librsvg2-bin
# The Windows build and the suite under Wine (wine32 needs the i386 architecture).
PACKAGES += mingw-w64 wine wine64 wine32
# The console serves with cpp-httplib; its browser test drives Chromium.
PACKAGES += libcpp-httplib-dev chromium
# The Wine device clock is built for the i386 programs too.
PACKAGES += gcc-multilib

.PHONY: all deps configure build test demo bench clean random-days registry-calls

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

# Every stage, from a clean tree too: one make runs them side by side, the
# three builds sharing its nproc jobs (one jobserver), each suite starting
# when its build is done; each stage's time is printed at the end.
test: PACKAGES += $(CHECKED_PACKAGES)
test: deps
	@rm -rf $(STAGES) && mkdir -p $(STAGES) && date +%s.%N >$(STAGES)/begin
	@$(MAKE) --no-print-directory -k -j$$(nproc) stage-suite stage-asan stage-fuzz stage-tsan; \
	  status=$$?; tests/stage.sh times $(STAGES); exit $$status

# Only the programs (zrvdevice brings the two tools): tests and benchmarks wait for `make test`.
demo: configure
	cmake --build $(BUILD) -j$$(nproc) --target zrvdevice -- --no-print-directory
	$(BUILD)/bin/zrvdevice demo

# Every benchmark, then every target of them in one list (bench/targets.sh):
# instructions by valgrind, syncs by strace, zrv_bench's figures by jq.
bench: PACKAGES += valgrind strace jq
bench: build
	bench/all.sh $(BUILD)/bin

# The long run of random phone days (docs/scenarios.md): 1000 seeds on a host
# device 4 at a time, then 200 on both kinds compared, 6 at a time.
random-days: build
	tests/random_days.sh $(BUILD)/bin 1000 0 40 4
	tests/random_days.sh $(BUILD)/bin 0 200 40 6

# Both registry bindings on many seeded sequences of calls (docs/registry.md);
# `make test` runs the first 300.
REGISTRY_SEQUENCES ?= 10000
REGISTRY_SEED      ?= 1
registry-calls: build
	ZRV_REGISTRY_SEQUENCES=$(REGISTRY_SEQUENCES) ZRV_REGISTRY_SEED=$(REGISTRY_SEED) \
	  $(BUILD)/bin/wine_suite --gtest_filter='RegistryCalls.*'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# --- Checked builds (docs/reliability.md): clang, each in a build folder of its own ---
# test-asan: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer;
# test-tsan: the tests of threaded code under ThreadSanitizer; fuzz: each fuzzer
# for FUZZ_SECONDS from its corpus, built in the ASan build (its code carries the
# fuzzers' coverage too). Any report, from a test or a program it started,
# fails (tests/sanitized.sh, fuzz/run.sh). The ASan build takes the Windows
# programs and the Wine device template of the normal build.
ASAN_BUILD   ?= build-asan
TSAN_BUILD   ?= build-tsan
FUZZ_SECONDS ?= 4
# Line tables (-g1) are all a report needs to name its lines; neither build
# runs the benchmarks.
CHECKED       = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
                "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DZRV_BENCH=OFF
ASAN_CONFIG   = $(CHECKED) -DZRV_SANITIZE=address,undefined -DZRV_FUZZ=ON -DZRV_WIN32_FROM=$(abspath $(BUILD))/win32
TSAN_CONFIG   = $(CHECKED) -DZRV_SANITIZE=thread -DZRV_WINE=OFF
ASAN_ENV      = ZRV_WINE_TEMPLATE_BUILD=$(abspath $(BUILD))
# The radio's thread, the window system across threads, the service beside a scenario.
TSAN_TARGETS  = cell_test cell_host_test census_test window_system_test service_test
TSAN_SUITES   = ^(CellResources|CellText|CellTool|CellHostTest|CensusTest|WindowSystemTest|DialogTemplate|ServiceTest|HostServiceTest)\.
# clang with its sanitizer and fuzzer runtimes; llvm-symbolizer names the lines of a report.
CHECKED_PACKAGES = clang libclang-rt-14-dev llvm

.PHONY: test-checked test-asan test-tsan fuzz
test-checked test-asan test-tsan fuzz: PACKAGES += $(CHECKED_PACKAGES)

test-checked: test-asan test-tsan fuzz

test-asan: build
	cmake -S . -B $(ASAN_BUILD) $(ASAN_CONFIG) >/dev/null
	cmake --build $(ASAN_BUILD) -j$$(nproc) -- --no-print-directory
	$(ASAN_ENV) tests/sanitized.sh $(ASAN_BUILD) -j$$(nproc)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(TSAN_CONFIG) >/dev/null
	cmake --build $(TSAN_BUILD) -j$$(nproc) --target $(TSAN_TARGETS) -- --no-print-directory
	tests/sanitized.sh $(TSAN_BUILD) -j$$(nproc) -R '$(TSAN_SUITES)'

fuzz: deps
	cmake -S . -B $(ASAN_BUILD) $(ASAN_CONFIG) >/dev/null
	cmake --build $(ASAN_BUILD) -j$$(nproc) --target fuzzers -- --no-print-directory
	fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SECONDS)

# --- The stages of make test (tests/stage.sh): each one's output whole when it ends ---
STAGES = $(BUILD)/stages
STAGE  = tests/stage.sh run $(STAGES)
.PHONY: stage-build stage-suite stage-asan-build stage-asan stage-fuzz stage-tsan-build stage-tsan
stage-build:
	+@$(STAGE) build sh -c 'cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && \
	  $(MAKE) --no-print-directory -C $(BUILD)'
stage-suite: stage-build
	@$(STAGE) suite sh -c 'cd $(BUILD) && ctest --output-on-failure -j$$(nproc)'
stage-asan-build:
	+@$(STAGE) asan-build sh -c 'cmake -S . -B $(ASAN_BUILD) $(ASAN_CONFIG) >/dev/null && \
	  $(MAKE) --no-print-directory -C $(ASAN_BUILD)'
# Its Wine cases need the normal build's Windows programs and zrvdevice.
stage-asan: stage-asan-build stage-build
	@$(STAGE) asan env $(ASAN_ENV) tests/sanitized.sh $(ASAN_BUILD) -j$$(nproc)
stage-fuzz: stage-asan-build
	@$(STAGE) fuzz fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SECONDS)
# After the normal build: its suite and the ASan suite mostly wait, so it
# compiles on the cores they leave, and the two builds the long suites wait
# for have the jobs to themselves.
stage-tsan-build: stage-build
	+@$(STAGE) tsan-build sh -c 'cmake -S . -B $(TSAN_BUILD) $(TSAN_CONFIG) >/dev/null && \
	  $(MAKE) --no-print-directory -C $(TSAN_BUILD) $(TSAN_TARGETS)'
stage-tsan: stage-tsan-build
	@$(STAGE) tsan tests/sanitized.sh $(TSAN_BUILD) -j$$(nproc) -R '$(TSAN_SUITES)'
