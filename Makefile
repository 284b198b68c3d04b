# SPDX-License-Identifier: Apache-2.0
# One-line entry points. `make demo` builds everything and decodes the bundled sample;
# `make test` configures, builds and runs every test; `make package` makes the Debian
# packages, `make docs` the C API reference.
BUILD ?= build
GENERATOR ?= Ninja
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

# The packages' build: Release, for /usr, without the tests. The reference's build needs
# only a configured tree.
PKG_BUILD ?= build-pkg
# ON makes every warning of the packages' build an error (CI builds them so).
PKG_WERROR ?= OFF
DOCS_BUILD ?= build-docs

# The sample's key (see docs/tool.md).
DEMO_KEY ?= nebrix-demo

.PHONY: all deps build demo test clean install package package-check docs FORCE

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

# libnebrix1, libnebrix-dev and nebrix-tools in $(PKG_BUILD)/packages/.
package: deps
	cmake -S . -B $(PKG_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_INSTALL_PREFIX=/usr -DNEBRIX_TESTS=OFF -DNEBRIX_WERROR=$(PKG_WERROR)
	cmake --build $(PKG_BUILD) -j $(JOBS)
	rm -rf $(PKG_BUILD)/packages
	cd $(PKG_BUILD) && cpack -G DEB

# The packages' contents and fields, lintian, an install into a scratch root and a build
# against it, the manual page.
package-check: package
	bash tests/packaging/check_packages.sh $(PKG_BUILD)

# The C API reference: $(DOCS_BUILD)/docs/html/index.html. Fails on any Doxygen warning.
docs: deps
	@[ -f $(DOCS_BUILD)/CMakeCache.txt ] || \
	  cmake -S . -B $(DOCS_BUILD) -G $(GENERATOR) -DNEBRIX_TESTS=OFF
	cmake --build $(DOCS_BUILD) --target docs

clean:
	rm -rf $(BUILD)
