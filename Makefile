# Thin wrapper around CMake; see README.md.
BUILD   ?= build
PACKAGES = cmake g++ make libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev librsvg2-bin
# The Windows build and the suite under Wine (wine32 needs the i386 architecture).
PACKAGES += mingw-w64 wine wine64 wine32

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

# Only the programs (zrvdevice brings the two tools): tests and benchmarks wait for `make test`.
demo: configure
	cmake --build $(BUILD) -j$$(nproc) --target zrvdevice -- --no-print-directory
	$(BUILD)/bin/zrvdevice demo

bench: build
	$(BUILD)/bin/zrv_bench
	bench/starts.sh $(BUILD)/bin

clean:
	rm -rf $(BUILD)
