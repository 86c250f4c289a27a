#!/usr/bin/env bash
# tools/test-lines.awk: ctest's result lines with the outcome first and the name last,
# the start lines gone, everything else as it was.
. "$(dirname "$0")/common.sh"

input='Test project /x/build
      Start 538: BadInput.CustomerFileThatIsNotAFile
  2/613 Test #538: BadInput.CustomerFileThatIsNotAFile .....................   Passed    6.51 sec
601/613 Test #600: Bench/BasicFaults.ReportsTheFaultOfTheBench/2_fault_reset ...***Failed    5.42 sec
[  FAILED  ] Bench/BasicFaults.ReportsTheFaultOfTheBench/2_fault_reset
  4/613 Test   #4: segv ..........................***Exception: SegFault  0.00 sec
 12/613 Test  #12: times_out ..........................................***Timeout   1.00 sec

99% tests passed, 3 tests failed out of 613'
expected='Test project /x/build
  2/613 Passed 6.51 sec   BadInput.CustomerFileThatIsNotAFile
601/613 ***Failed 5.42 sec Bench/BasicFaults.ReportsTheFaultOfTheBench/2_fault_reset
[  FAILED  ] Bench/BasicFaults.ReportsTheFaultOfTheBench/2_fault_reset
  4/613 ***Exception: SegFault 0.00 sec segv
 12/613 ***Timeout 1.00 sec times_out

99% tests passed, 3 tests failed out of 613'
got=$(awk -f "$src/tools/test-lines.awk" <<<"$input")
[ "$got" = "$expected" ] || fail "$(diff <(echo "$expected") <(echo "$got"))"
[ $failures -eq 0 ] && echo "test-lines: as expected"
exit $((failures > 0))
