# Thin wrapper over CMake + Ninja. `make demo` and `make test` do all set-up on a fresh
# Debian 12 machine (as root, or with sudo).
BUILD ?= build
JOBS ?= $(shell nproc)
# The executable is static (curl, jq and c-ares linked in from the libraries that
# scripts/build-static-deps.sh built into the cache), and compiles go through ccache with
# the checkout as its base, so a fresh clone on this machine reuses earlier objects.
ZV_CACHE ?= /var/cache/zorvane-build
ARCH := $(shell dpkg --print-architecture)
CMAKE_FLAGS ?= -DZV_BUSYBOX_JOBS=$(JOBS) -DZV_STATIC=ON -DZV_STATIC_PREFIX=$(ZV_CACHE)/static/$(ARCH)/prefix \
	-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build test demo bench release clean

all: build

deps:
	bash scripts/setup-deps.sh

configure:
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: deps
	$(MAKE) build
	bash scripts/demo.sh $(BUILD)/zorvane-agent

bench: deps
	$(MAKE) build
	bash scripts/bench.sh $(BUILD)

release: deps
	$(MAKE) build
	bash scripts/release.sh $(BUILD)

clean:
	rm -rf $(BUILD) dist
