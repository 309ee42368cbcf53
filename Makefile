# The two ways in: `make run` runs the simulated machine, `make test` builds and passes the tests.
JOBS ?= $(shell nproc)

.PHONY: run test test-debug test-release test-tsan soak bench fuzz fuzz-check bootstrap test-tools \
	build-release build-debug clean format format-check

bootstrap:
	bash scripts/bootstrap

# Tools that only some tests use (they skip with a message without them).
test-tools:
	bash scripts/install-test-tools

build-release: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

build-debug: bootstrap
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

# The machine plays its programme; then, when a display can show it, the control panel opens
# beside the served machine until it is closed. Only the two programs are built (with what they
# load and install), not the tests, fuzz targets and benchmarks.
RUN_TARGETS := tolvan-sim tolvan-panel

run: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target $(RUN_TARGETS)
	./build/release/tools/tolvan-sim/tolvan-sim $(ARGS)
	bash tools/tolvan-panel/run-beside-machine build/release $(ARGS)

# Every test in the sanitizer build, then again in the optimised build, so that a test that
# holds only under the sanitizers (or only without them) fails.
test:
	$(MAKE) test-debug
	$(MAKE) test-release
	$(MAKE) test-tsan

test-debug: build-debug test-tools
	ctest --preset debug -j $(JOBS)

test-release: build-release test-tools
	ctest --preset release -j $(JOBS)

# The threaded tests once more under ThreadSanitizer, which cannot share a build with
# AddressSanitizer: the engine's processing against enabling, settings and graph changes, and the
# driver's threaded paths (the kernel layer, the USB bus and streams, the port layer, the
# simulated machine and its gateway server: streaming, removal, power and the gateway). Three kinds
# of long test are left to the other two builds, as they hold no race the shorter tests of the
# same paths do not and under ThreadSanitizer on a busy machine they run past the time limit: the
# hours of clock drift, the ten minutes of ASIO buffers, and the sweeps that fail a start at each
# allocation and request in turn or start the headsets with each byte of their descriptors changed
# (their leaks are AddressSanitizer's to find). The preset builds
# only the test programs that hold them and runs only those tests.
# ThreadSanitizer's fixed memory layout fails on kernels that randomise mappings with more bits
# than it expects; the tests then run with address randomisation off where that is allowed.
TSAN_RUN := $(shell setarch -R true >/dev/null 2>&1 && echo setarch -R)

test-tsan: bootstrap
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	$(TSAN_RUN) ctest --preset tsan -j $(JOBS)

# The surprise-removal soak at length (`make test` runs a short count of it in every build):
# SOAK_CYCLES cycles (default 1000) in virtual time, then as many in real time, where the
# machine's threads really race each other, in the sanitizer build, where a removal's memory
# errors show. A failed cycle prints its steps. SOAK_OPTIONS go to both runs:
# `--headset hires` soaks the class 2.0 headset, `--asio` has an ASIO client stream while the
# headset is pulled out (for example `make soak SOAK_OPTIONS="--headset hires --asio"`).
SOAK_CYCLES ?= 1000
SOAK_OPTIONS ?=
SOAK := ./build/debug/tools/removal-soak/removal-soak

soak: bootstrap
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS) --target removal-soak
	$(SOAK) --cycles $(SOAK_CYCLES) $(SOAK_OPTIONS) --root build/debug/soak-root-virtual
	$(SOAK) --cycles $(SOAK_CYCLES) --real-time $(SOAK_OPTIONS) --root build/debug/soak-root-real-time

# A longer, coverage-guided session of every fuzz target with clang and libFuzzer (not part of
# `make test`, whose run of each target is short): FUZZ_SECONDS per target, default 300.
fuzz: bootstrap
	bash scripts/fuzz

# CI's clang build: every fuzz target built with clang and libFuzzer as `make fuzz` builds it, and
# run once over its seeds.
fuzz-check: bootstrap
	FUZZ_SEEDS_ONLY=1 bash scripts/fuzz

bench: build-release
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# Formatting: `make format` rewrites the sources, `make format-check` fails on a difference.
format: bootstrap
	bash scripts/format

format-check: bootstrap
	bash scripts/format --check

clean:
	rm -rf build
