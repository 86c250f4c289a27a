# make        builds build/wxtest and build/wxtest-batch
# make run    builds and starts it in this terminal (ARGS="-T -M3" passes options)
# make test   builds and runs every test
# make bench  builds and runs the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure run test bench clean

all: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target wxtest wxtest-batch

deps:
	@tools/ensure-deps

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

run: all
	$(BUILD)/wxtest $(ARGS)

test: deps configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps configure
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

clean:
	rm -rf $(BUILD)
