# What the build-tool tests share: a scratch directory that goes at the end, and a count
# of failed checks. Sourced; the test's first argument is the source directory.
set -u
src=${1:?source directory}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
