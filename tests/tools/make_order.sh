#!/usr/bin/env bash
# The Makefile's order of steps on a fresh machine, whatever -j: the packages first,
# the configure step after them, the build after that. Stand-ins take the place of
# tools/ensure-deps (slow, as an apt-get is), cmake and ctest, and log what they are
# asked; each target runs from a build directory that does not exist yet.
. "$(dirname "$0")/common.sh"

cat >"$tmp/ensure-deps" <<'STUB'
#!/bin/bash
echo "deps $* start" >>"$LOG"
sleep 0.3
echo "deps $* end" >>"$LOG"
STUB
cat >"$tmp/cmake" <<'STUB'
#!/bin/bash
if [ "$1" = "-S" ]; then
    # The configure step: it would fail without the packages.
    grep -q "deps .* end" "$LOG" || echo "configure before the packages" >>"$LOG"
    echo "configure" >>"$LOG"
    mkdir -p "$4" && printf 'WX_TESTS_FOUND:INTERNAL=ON\nWX_MAN_PAGES:INTERNAL=ON\n' >"$4/CMakeCache.txt"
else
    [ -f "$2/CMakeCache.txt" ] || echo "build before the configure step" >>"$LOG"
    # The targets asked for, after --target (none: everything).
    targets=$(echo "$*" | sed -n 's/.*--target //p')
    echo "build${targets:+ $targets}" >>"$LOG"
    printf '#!/bin/sh\necho ran >>"$LOG"\n' >"$2/wxtest" && chmod +x "$2/wxtest"
    mkdir -p "$2/bench"
    printf '#!/bin/sh\necho bench >>"$LOG"\n' >"$2/bench/bench_stand_in" && chmod +x "$2/bench/bench_stand_in"
fi
STUB
cat >"$tmp/ctest" <<'STUB'
#!/bin/bash
echo "ctest${4:+ ${*:4}}" >>"$LOG"
STUB
cat >"$tmp/cpack" <<'STUB'
#!/bin/bash
[ -f CMakeCache.txt ] || echo "cpack outside the build directory" >>"$LOG"
echo "cpack $*" >>"$LOG"
STUB
chmod +x "$tmp/ensure-deps" "$tmp/cmake" "$tmp/ctest" "$tmp/cpack"

# check TARGETS EXPECTED-LOG [VAR=VALUE...]: make -j8 TARGETS (with those variables) from
# nothing gives exactly this log.
runs=0
check() {
    local targets=$1 expected=$2
    runs=$((runs + 1))
    local build=$tmp/build-$runs
    export LOG=$tmp/log-$runs
    : >"$LOG"
    local out
    # Without what the make running this test passes on (its flags, and its command line's
    # variables, which make puts in the environment).
    out=$(cd "$src" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u CTEST_ARGS -u CMAKE_FLAGS -u JOBS \
        make -j8 $targets BUILD="$build" ENSURE_DEPS="$tmp/ensure-deps" CMAKE="$tmp/cmake" \
        CTEST="$tmp/ctest" CPACK="$tmp/cpack" "${@:3}" 2>&1) || fail "make -j8 $targets: $out"
    local got
    got=$(tr '\n' '|' <"$LOG")
    [ "$got" = "$expected" ] || fail "make -j8 $targets: $got, want $expected"
    case "$out" in *"Entering directory"*) fail "make -j8 $targets talks of directories: $out" ;; esac
}

check all "deps program start|deps program end|configure|build wxtest wxtest-batch wxtest-line|"
# make run builds the program it starts, and nothing else.
check run "deps program start|deps program end|configure|build wxtest|ran|"
check test "deps program tests package start|deps program tests package end|configure|build|ctest|"
# The package: its tools, the programs and pages, then CPack in the build directory.
check deb "deps program package start|deps program package end|configure|build wxtest wxtest-batch wxtest-line man changelog|cpack -G DEB|"
# ctest's further arguments are passed on (.ci/run's second pass leaves a label out).
check test "deps program tests package start|deps program tests package end|configure|build|ctest --label-exclude package|" \
    CTEST_ARGS="--label-exclude package"
check bench "deps program start|deps program end|configure|build|bench|"
# Two targets at once: one after the other, one configure step.
check "all test" "deps program start|deps program end|configure|build wxtest wxtest-batch wxtest-line|deps program tests package start|deps program tests package end|build|ctest|"

[ $failures -eq 0 ] && echo "Makefile: every target installs, then configures, then builds"
exit $((failures > 0))
