#!/usr/bin/env bash
# tools/check-layers on a small tree: every kind of crossing is listed, and the includes
# each layer may make pass.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/src/{app,chip,diag,tui,screens,platform,sim,report}

cat >"$tree/src/chip/fine.cpp" <<'SRC'
#include "chip/registers.h"
#include "diag/isr.h"
#include "platform/console.h"
#include "platform/console_keys.h"
#include "platform/machine.h"
#include <cstdint>
SRC
printf '#include "sim/pc.h"\n' >"$tree/src/diag/bad_sim.cpp"
printf '#include "platform/keys.h"\n' >"$tree/src/tui/bad_platform.h"
printf '  #  include <unistd.h>   // a system header\n' >"$tree/src/screens/bad_system.cpp"
printf '#include "../sim/pc.h"\n' >"$tree/src/app/bad_relative.cpp"
printf '#include "sim/pc.h"\n#include "../sim/pc.h"\n' >"$tree/src/report/bad_host.cpp"
printf '#include "platform/machine_sim.h"\n#include <vector>\n' >"$tree/src/report/fine.cpp"
printf '#include "sim/pc.h"\n' >"$tree/src/platform/fine.cpp"

output=$("$check" "$tree" 2>&1)
status=$?
failed=0
expect() {
    grep -qF -- "$1" <<<"$output" || { echo "not listed: $1"; failed=1; }
}
[ $status -eq 1 ] || { echo "exit status $status, expected 1"; failed=1; }
expect 'src/diag/bad_sim.cpp:1: program code may not include "sim/pc.h"'
expect 'src/tui/bad_platform.h:1: program code may not include "platform/keys.h"'
expect 'src/screens/bad_system.cpp:1: program code may not include <unistd.h>'
expect 'src/app/bad_relative.cpp:1: program code may not include "../sim/pc.h"'
expect 'src/report/bad_host.cpp:1: host code reaches the simulated PC only through platform headers'
expect 'src/report/bad_host.cpp:2: host code reaches the simulated PC only through platform headers, not "../sim/pc.h"'
if grep -q 'fine' <<<"$output"; then echo "a permitted include was refused"; failed=1; fi
[ $failed -eq 0 ] || { echo "--- check-layers said:"; echo "$output"; }
exit $failed
