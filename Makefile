# Thin wrapper over CMake + Ninja. `make demo` and `make test` do all set-up on a fresh
# Debian 12 machine (as root, or with sudo).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DZV_BUSYBOX_JOBS=$(JOBS)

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
