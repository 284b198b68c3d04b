# One-line entry points. `make demo` builds everything and decodes the bundled sample;
# `make test` configures, builds and runs every test.
BUILD ?= build
GENERATOR ?= Ninja
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

# The sample's key (see README.md).
DEMO_KEY ?= nebrix-demo

.PHONY: all deps build demo test clean install

all: build

deps:
	@bash scripts/ensure-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/tools/nebrix inspect --encode auto --key $(DEMO_KEY) samples/demo.frames

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --label-exclude stress

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD)
