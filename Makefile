# make        builds build/wxtest, build/wxtest-batch and build/wxtest-line
# make run    builds and starts it in this terminal (ARGS="-T -M3" passes options)
# make test   builds and runs every test
# make bench  builds and runs the benchmarks
#
# Each target first installs the Debian packages it needs (tools/ensure-deps: the
# program's for make and make run, the tests' too for make test), then configures the
# build directory, then builds. Those steps are the lines of one recipe, so they run in
# that order whatever -j is given, and .NOTPARALLEL keeps two targets named together
# (make -j8 all test) from configuring the same directory at once.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The tools the recipes run, replaceable (the build's own tests put stand-ins here).
ENSURE_DEPS ?= tools/ensure-deps
CMAKE ?= cmake
CTEST ?= ctest

# The builds cmake starts are makes of their own: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory
# A pipe fails with the failure of any of its commands.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

# A build directory is configured once; for the tests, again when it was configured
# before their packages were there (CMake then left the tests out).
configure = test -f $(BUILD)/CMakeCache.txt || $(CMAKE) -S . -B $(BUILD) $(CMAKE_FLAGS)
configure_with_tests = grep -qsx 'WX_TESTS_FOUND:INTERNAL=ON' $(BUILD)/CMakeCache.txt || \
	$(CMAKE) -S . -B $(BUILD) $(CMAKE_FLAGS)

.PHONY: all run test bench clean
.NOTPARALLEL:

all:
	@$(ENSURE_DEPS) program
	@$(configure)
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target wxtest wxtest-batch wxtest-line

run: all
	$(BUILD)/wxtest $(ARGS)

# ctest's lines rearranged for 80 columns (outcome first, then the name); a failure
# still fails the target.
test:
	@$(ENSURE_DEPS) program tests
	@$(configure_with_tests)
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && $(CTEST) --output-on-failure -j $(JOBS) | awk -f $(CURDIR)/tools/test-lines.awk

bench:
	@$(ENSURE_DEPS) program
	@$(configure)
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

clean:
	rm -rf $(BUILD)
