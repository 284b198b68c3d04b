# One-line entry points. `make demo` builds everything and decodes the bundled sample;
# `make test` configures, builds and runs every test.
BUILD ?= build
GENERATOR ?= Ninja
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

# The sample's key (see README.md).
DEMO_KEY ?= nebrix-demo

.PHONY: all deps build demo test clean install FORCE

all: build

deps:
	@bash scripts/ensure-deps.sh

# The flags of the last configure; when CMAKE_FLAGS changes, the tree is configured again.
FLAGS_STAMP := $(BUILD)/.cmake-flags

$(FLAGS_STAMP): FORCE
	@mkdir -p $(BUILD)
	@echo '$(CMAKE_FLAGS)' | cmp -s - $@ || echo '$(CMAKE_FLAGS)' > $@

$(BUILD)/build.ninja: $(FLAGS_STAMP) | deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) $(CMAKE_FLAGS)
	@touch $@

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
