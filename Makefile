# make        builds build/wxtest, build/wxtest-batch and build/wxtest-line
# make run    builds build/wxtest only and starts it in this terminal (ARGS="-T -M3"
#             passes options)
# make test   builds and runs every test
# make bench  builds and runs the benchmarks (every one, then fails if any figure missed its bound)
# make deb    builds build/wxtest_VERSION_ARCH.deb, the Debian package
#
# Each target first installs the Debian packages it needs (tools/ensure-deps: the
# program's for make and make run, the tests' and the package's too for make test, since
# the tests check the manual pages and the package), then configures the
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
CPACK ?= cpack
# More arguments for ctest (.ci/run leaves the package test out of its second pass).
CTEST_ARGS ?=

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
# For the package, again when it was configured before scdoc was there (no manual pages).
configure_with_man_pages = grep -qsx 'WX_MAN_PAGES:INTERNAL=ON' $(BUILD)/CMakeCache.txt || \
	$(CMAKE) -S . -B $(BUILD) $(CMAKE_FLAGS)

.PHONY: all run test bench deb clean
.NOTPARALLEL:

all:
	@$(ENSURE_DEPS) program
	@$(configure)
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target wxtest wxtest-batch wxtest-line

run:
	@$(ENSURE_DEPS) program
	@$(configure)
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target wxtest
	$(BUILD)/wxtest $(ARGS)

# ctest's lines rearranged for 80 columns (outcome first, then the name); a failure
# still fails the target.
test:
	@$(ENSURE_DEPS) program tests package
	@$(configure_with_tests)
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && $(CTEST) --output-on-failure -j $(JOBS) $(CTEST_ARGS) | awk -f $(CURDIR)/tools/test-lines.awk

bench:
	@$(ENSURE_DEPS) program
	@$(configure)
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	@failed=0; for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] || continue; "$$b" || failed=1; done; exit $$failed

# The programs, their manual pages and the changelog, then the package of them (CPack,
# its dependencies computed by dpkg-shlibdeps).
deb:
	@$(ENSURE_DEPS) program package
	@$(configure_with_man_pages)
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target wxtest wxtest-batch wxtest-line man changelog
	cd $(BUILD) && $(CPACK) -G DEB

clean:
	rm -rf $(BUILD)
