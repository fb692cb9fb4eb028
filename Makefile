# The two commands a new machine needs: `make run` and `make test`.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
PYTEST ?= /usr/bin/python3 -m pytest
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps build run test unit e2e install package fuzz bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/quillon

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

e2e: build
	QUILLON_BINARY=$(abspath $(BUILD))/quillon $(PYTEST) -q tests/e2e

test: unit e2e

# DESTDIR, if set, is honoured for staged installs.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, quillon_<version>_<arch>.deb, in $(BUILD).
package: build
	cd $(BUILD) && cpack -G DEB

# Load benchmark against nginx and prometheus-node-exporter, plus the
# microbenchmarks; prints a table and writes $(BUILD)/bench/results.json.
bench:
	@scripts/install-deps bench
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUILLON_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target quillon quillon_microbench
	bench/run --binary $(BUILD)/quillon --micro $(BUILD)/bench/quillon_microbench --out $(BUILD)/bench

# A short run of the settings decoder's fuzz target (libFuzzer, clang-14).
FUZZ_SECONDS ?= 120
fuzz:
	@scripts/install-deps fuzz
	tests/fuzz/build.sh $(abspath $(BUILD))-fuzz/yaml_fuzz
	mkdir -p $(BUILD)-fuzz/corpus $(BUILD)-fuzz/artifacts
	$(BUILD)-fuzz/yaml_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -timeout=5 \
	  -rss_limit_mb=1024 -dict=tests/fuzz/yaml.dict -artifact_prefix=$(BUILD)-fuzz/artifacts/ \
	  $(BUILD)-fuzz/corpus tests/fuzz/corpus

clean:
	rm -rf $(BUILD)
