# The README's commands. Each one first installs whatever is missing.
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
# Apple's clang has AddressSanitizer without its leak checker.
LEAKS := $(if $(filter Darwin,$(shell uname -s)),0,1)
CMAKE_GEN := -G Ninja
# On a Mac every build links the dependency build, whose prefix deps/build.sh
# prints (building it first when the cache lacks it).
DEPS := $(if $(filter Darwin,$(shell uname -s)),-DVORN_DEPS_PREFIX=$$(JOBS=$(JOBS) bash deps/build.sh x86_64))

.PHONY: setup setup-build setup-macos build demo test test-tsan bench fuzz clean \
	macos dist check-reproducible smoke

# What each target installs first (scripts/setup.sh): build and demo only
# what building the programs needs; macos and dist the cross build's tools
# besides; everything else the whole set.
setup:
	@bash scripts/setup.sh test
setup-build:
	@bash scripts/setup.sh build
setup-macos:
	@bash scripts/setup.sh macos

build: setup-build
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF $(DEPS) >/dev/null
	@cmake --build build/release -j $(JOBS)

demo: build
	@bash examples/run-demo.sh build/release/bin

# The shipped programs for macOS, x86-64 and arm64, in build/macos/bin/: a
# cross build on Linux (scripts/macos-build.sh), checked by check-macos.sh.
macos: setup-macos
	@bash scripts/macos-build.sh $(JOBS)

# The release: build/dist/vorn-tools-VERSION-macos.tar.gz and its unpacked
# tree (scripts/dist.sh).
dist: macos
	@bash scripts/dist.sh

# Builds the shipped programs again in a second clone with caches of its
# own, from nothing, and compares their SHA-256 sums with build/macos/bin/:
# a cold build, so it is kept out of make test (scripts/check-reproducible.sh).
check-reproducible: macos
	@bash scripts/check-reproducible.sh $(JOBS)

# make test then fuzzes each target this long (see fuzz below); empty skips
# it. Apple's clang has no libFuzzer.
TEST_FUZZ_SECONDS ?= $(if $(filter Darwin,$(shell uname -s)),,60)
test: setup macos
	@bash scripts/check-portability.sh
	@bash scripts/check-workflows.sh
	@bash scripts/check-layers.sh
	@cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=address \
		-DVORN_BENCH=ON -DVORN_FUZZ_DRIVER=ON $(DEPS) >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@bash scripts/check-libcxx.sh $(JOBS)
	@cd build/asan && ASAN_OPTIONS=detect_leaks=$(LEAKS) UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900
	@# AddressSanitizer answers a failed allocation itself, so the test of the
	@# tool's own answer runs in the Release build (the benchmarks' too).
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=ON $(DEPS) >/dev/null
	@cmake --build build/release -j $(JOBS) --target geodat_tool_test >/dev/null
	@build/release/bin/geodat_tool_test --gtest_filter=GeodatTool.AllocationFailureIsReported \
		>build/release/allocation-failure.log 2>&1 && ! grep -q SKIPPED build/release/allocation-failure.log \
		|| { cat build/release/allocation-failure.log >&2; exit 1; }
	@echo "allocation failure: reported (Release build)"
	@if [ -n "$(TEST_FUZZ_SECONDS)" ]; then \
		$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS); fi

test-tsan: setup
	@cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=thread $(DEPS) >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@cd build/tsan && ctest --output-on-failure -j $(JOBS) -L concurrency --timeout 900

bench: setup
	@cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON $(DEPS) >/dev/null
	@cmake --build build/bench -j $(JOBS)

# Builds the fuzz targets and runs each over its seed corpus, fuzz/corpus/
# <target>/ (bash fuzz/make-corpus.sh writes them). FUZZ_SECONDS=N then
# fuzzes each target for N seconds from its seeds; what it finds goes to
# build/fuzz/corpus/<target>/, never into the seeds.
FUZZ_SECONDS ?= 0
fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@set -e; for seeds in fuzz/corpus/*/; do \
		t=$$(basename $$seeds); bin=build/fuzz/bin/$$t; \
		if [ ! -x $$bin ]; then echo "fuzz: no target $$t for $$seeds" >&2; exit 1; fi; \
		$$bin -runs=0 $$seeds 2>build/fuzz/$$t.log || { cat build/fuzz/$$t.log >&2; exit 1; }; \
		echo "fuzz: $$t: $$(ls $$seeds | wc -l) seeds pass"; \
		if [ "$(FUZZ_SECONDS)" != 0 ]; then \
			mkdir -p build/fuzz/corpus/$$t; \
			$$bin -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
				-artifact_prefix=build/fuzz/$$t- build/fuzz/corpus/$$t $$seeds \
				2>build/fuzz/$$t.log || { tail -40 build/fuzz/$$t.log >&2; exit 1; }; \
			grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' build/fuzz/$$t.log | sed "s|^|fuzz: $$t: |"; \
		fi; \
	done

# The shipped programs started and checked on this machine (scripts/smoke.sh;
# on a Mac burrowd's part runs through sudo). SMOKE_BIN: where they are.
smoke:
	@bash scripts/smoke.sh $(SMOKE_BIN)

clean:
	rm -rf build
