# The two commands a new machine needs: `make run` and `make test`.
# ARCH=arm64 cross-builds for 64-bit Arm into build-arm64 (see test-arm64).
ARCH ?=
ifeq ($(ARCH),arm64)
BUILD ?= build-arm64
ARCH_CMAKE = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-arm64.cmake
ARCH_DEPS = arm64
IMAGE_ARCH ?= arm64
else ifneq ($(filter-out amd64,$(ARCH)),)
$(error ARCH=$(ARCH): the build is native (amd64) or arm64)
endif
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
PYTEST ?= /usr/bin/python3 -m pytest
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps build run test unit e2e install package fuzz fuzzers fuzz-campaign bench clean test-asan test-tsan \
	soak memcheck reproducible image image-multiarch test-image image-deps kube-schema test-arm64 \
	lint rules kubernetes-objects

all: build

deps:
	@scripts/install-deps $(ARCH_DEPS)
	$(if $(ARCH_DEPS),@scripts/binfmt-arm64)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(ARCH_CMAKE) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only the exporter: the tests and fuzz replays are not needed to run it.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quillon
	$(BUILD)/quillon

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

e2e: build image-deps
	QUILLON_BINARY=$(abspath $(BUILD))/quillon $(PYTEST) -q tests/e2e

test: unit e2e

# DESTDIR, if set, is honoured for staged installs.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, quillon_<version>_<arch>.deb, in $(BUILD).
package: build
	cd $(BUILD) && cpack -G DEB

# Two builds of the committed HEAD from two checkout paths: the binaries and
# the packages must be identical. Two full builds, so not part of `make test`.
reproducible: deps
	scripts/check-reproducible

# Load benchmark against nginx and prometheus-node-exporter, plus the
# microbenchmarks; prints a table and writes $(BUILD)/bench/results.json.
bench:
	@scripts/install-deps bench
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUILLON_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target quillon quillon_microbench
	bench/run --binary $(BUILD)/quillon --micro $(BUILD)/bench/quillon_microbench --out $(BUILD)/bench

# The OCI image around the static $(BUILD)/quillon (built if missing, never
# rebuilt for the image): $(BUILD)/image/quillon_<version>_<arch>.oci.tar.
IMAGE_ARCH ?= amd64
image: deps $(BUILD)/build.ninja
	@scripts/install-deps image
	cmake --build $(BUILD) -j $(JOBS) --target quillon
	deploy/image/build --binary $(BUILD)/quillon --arch $(IMAGE_ARCH) --out $(BUILD)/image

# Both architectures' images under one manifest list (an OCI index):
# $(BUILD)/image/quillon_<version>.oci.tar. Cross-builds the arm64 binary.
VERSION := $(shell sed -n 's/^project(quillon VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
image-multiarch:
	$(MAKE) image
	$(MAKE) image ARCH=arm64
	deploy/image/manifest --out build/image/quillon_$(VERSION).oci.tar \
	  build/image/quillon_$(VERSION)_amd64.oci.tar build-arm64/image/quillon_$(VERSION)_arm64.oci.tar

# The image's and deploy/kubernetes' tests. They are part of e2e as well,
# except the check against the Kubernetes schemas, which come from the npm
# package pinned in tests/e2e/kubernetes_schema: it needs the npm registry,
# so it runs here (and in CI) rather than in every make test.
KUBE_SCHEMA = $(abspath $(BUILD))/kubernetes-schema
$(KUBE_SCHEMA)/node_modules/.package-lock.json: tests/e2e/kubernetes_schema/package.json \
		tests/e2e/kubernetes_schema/package-lock.json
	mkdir -p $(KUBE_SCHEMA)
	cp $^ $(KUBE_SCHEMA)/
	cd $(KUBE_SCHEMA) && npm ci --no-audit --no-fund --loglevel=error

image-deps: deps
	@scripts/install-deps image

kube-schema: deps
	@scripts/install-deps kubernetes
	@$(MAKE) --no-print-directory $(KUBE_SCHEMA)/node_modules/.package-lock.json

test-image: image-deps kube-schema $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quillon
	QUILLON_KUBE_SCHEMA=$(KUBE_SCHEMA) QUILLON_BINARY=$(abspath $(BUILD))/quillon \
	  $(PYTEST) -q tests/e2e/test_image.py tests/e2e/test_kubernetes.py

# The packaged rule files with another selector than job="quillon" (for
# instance RULES_SELECTOR='job="sockets",cluster="eu1"'), in $(BUILD)/prometheus.
RULES_SELECTOR ?= job="quillon"
rules:
	deploy/render rules --out $(BUILD)/prometheus --selector '$(RULES_SELECTOR)'

# deploy/kubernetes/operator's PrometheusRules and dashboard ConfigMap, from
# packaging/prometheus and packaging/grafana; commit what it changes
# (test_kubernetes.py fails while they differ).
kubernetes-objects:
	deploy/render kubernetes

clean:
	rm -rf $(BUILD) build-fuzz build-asan build-tsan build-arm64

# clang-tidy (the checks of .clang-tidy) over every source file of src/,
# with the build's compile commands; any finding fails. Prints each finding
# once, by folder, with a count per check; the full output, notes included,
# is left in $(BUILD)/lint.log.
lint: deps
	@scripts/install-deps lint
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) --target quillon_prom_proto quillon_revision
	@status=0; run-clang-tidy-19 -p $(BUILD) -j $(JOBS) -quiet '$(abspath src)/.*\.cpp$$' \
	  >$(BUILD)/lint.log 2>&1 || status=$$?; scripts/lint-summary $(BUILD)/lint.log $$status


# libFuzzer targets under tests/fuzz, each run for FUZZ_SECONDS; new crashes
# are left in build-fuzz/artifacts. clang 19: older clang cannot compile
# libstdc++ 12's std::expected.
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-19
fuzzers:
	@scripts/install-deps fuzz
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DQUILLON_TESTS=OFF -DQUILLON_FUZZ=ON -DQUILLON_SANITIZE=fuzzer-no-link,address,undefined \
	  -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

fuzz: fuzzers
	scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

# Every target for FUZZ_CAMPAIGN_SECONDS or FUZZ_CAMPAIGN_RUNS executions,
# whichever comes first, $(JOBS) targets at a time; one table of
# executions, coverage and crashes. What it finds is merged (minimised) into
# tests/fuzz/corpus/<target>/, which ctest replays: commit it.
FUZZ_CAMPAIGN_SECONDS ?= 300
FUZZ_CAMPAIGN_RUNS ?= 2000000
fuzz-campaign: fuzzers
	scripts/run-fuzz --keep --jobs $(JOBS) --runs $(FUZZ_CAMPAIGN_RUNS) build-fuzz $(FUZZ_CAMPAIGN_SECONDS)

# The unit and end-to-end tests against sanitized builds. A sanitizer report
# fails the test that triggered it.
SANITIZER_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all
test-asan: deps
	cmake -S . -B build-asan -G Ninja $(SANITIZER_CMAKE) -DQUILLON_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	# LeakSanitizer's tracer cannot attach inside the test namespaces ("does
	# not work under ptrace") and would fail every exit; make memcheck covers
	# the whole process's leaks instead.
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  QUILLON_SANITIZED=1 QUILLON_BINARY=$(abspath build-asan)/quillon $(PYTEST) -q tests/e2e

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja $(SANITIZER_CMAKE) -DQUILLON_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 scripts/no-aslr \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 QUILLON_SANITIZED=1 QUILLON_BINARY=$(abspath build-tsan)/quillon \
	  scripts/no-aslr $(PYTEST) -q tests/e2e

# Mixed traffic for SOAK_SECONDS against the built binary; prints memory and
# rotation figures and fails when memory keeps growing.
SOAK_SECONDS ?= 120
soak: build
	QUILLON_BINARY=$(abspath $(BUILD))/quillon SOAK_SECONDS=$(SOAK_SECONDS) /usr/bin/python3 tests/e2e/soak.py

# A short scripted run under valgrind's memcheck: no leaks, no invalid access.
memcheck: build
	@scripts/install-deps memcheck
	QUILLON_BINARY=$(abspath $(BUILD))/quillon /usr/bin/python3 tests/e2e/memcheck.py

# The unit and end-to-end tests against the arm64 build, run under
# qemu-user-static: ctest through the toolchain's emulator, the end-to-end
# tests through binfmt_misc, with the sanitizer runs' looser time limits.
test-arm64:
	$(MAKE) build ARCH=arm64
	ctest --test-dir build-arm64 --output-on-failure -j $(JOBS)
	QUILLON_SANITIZED=1 QUILLON_BINARY=$(abspath build-arm64)/quillon $(PYTEST) -q tests/e2e
