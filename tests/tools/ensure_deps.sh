#!/usr/bin/env bash
# tools/ensure-deps with stand-ins for dpkg-query, apt-get and id: which packages each
# group asks for, what it installs and says, and a machine without dpkg.
. "$(dirname "$0")/common.sh"

# A bin directory with the few tools the script uses, and the stand-ins.
bin=$tmp/bin
mkdir -p "$bin"
for tool in bash grep cat env; do ln -s "$(command -v $tool)" "$bin/$tool"; done
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/bash
# -W -f=... PACKAGE: installed when PACKAGE is in $INSTALLED.
pkg=${@: -1}
echo "$pkg" >>"$LOG.queried"
for p in $INSTALLED; do [ "$p" = "$pkg" ] && { printf 'install ok installed'; exit 0; }; done
exit 1
STUB
cat >"$bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $*" >>"$LOG.apt"
STUB
cat >"$bin/id" <<'STUB'
#!/bin/bash
echo "$UID_IS"
STUB
chmod +x "$bin"/dpkg-query "$bin"/apt-get "$bin"/id

# run NAME INSTALLED UID_IS [GROUPS...]: output in $tmp/NAME.out, exit code in $rc.
run() {
    local name=$1 installed=$2 uid=$3
    shift 3
    LOG=$tmp/$name INSTALLED=$installed UID_IS=$uid PATH=$bin "$bin/bash" "$src/tools/ensure-deps" "$@" \
        >"$tmp/$name.out" 2>&1
    rc=$?
}
queried() { sort "$tmp/$1.queried" 2>/dev/null | tr '\n' ' '; }
sorted() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort | tr '\n' ' '; }

program="cmake g++ make pkg-config libncurses-dev libpcap-dev libcli11-dev nlohmann-json3-dev libpugixml-dev libsqlite3-dev libpq-dev libtomlplusplus-dev libssl-dev libcpp-httplib-dev libyaml-cpp-dev libcrypt-dev"
tests="libgtest-dev libvterm-dev ncurses-term libpng-dev tcpdump libxml2-utils sqlite3 postgresql chromium python3-junitparser python3-selenium chromium-driver prometheus prometheus-alertmanager openssl curl"

# Everything there: silent, nothing installed. No group means the program's.
package="scdoc dpkg-dev lintian man-db devscripts systemd"

run all_there "$program $tests $package clang clang-format" 0
[ $rc -eq 0 ] || fail "all installed: exit $rc"
[ -s "$tmp/all_there.out" ] && fail "all installed: said $(cat "$tmp/all_there.out")"
[ -e "$tmp/all_there.apt" ] && fail "all installed: apt-get ran"
[ "$(queried all_there)" = "$(sorted $program)" ] || fail "no group: queried $(queried all_there)"

# Each group asks for its own packages only.
run g_tests "$program $tests" 0 program tests
[ "$(queried g_tests)" = "$(sorted $program $tests)" ] || fail "program tests: queried $(queried g_tests)"
run g_package "$package" 0 package
[ "$(queried g_package)" = "$(sorted $package)" ] || fail "package: queried $(queried g_package)"
run g_fuzz "clang" 0 fuzzers
[ "$(queried g_fuzz)" = "clang " ] || fail "fuzzers: queried $(queried g_fuzz)"
run g_format "clang-format" 0 format
[ "$(queried g_format)" = "clang-format " ] || fail "format: queried $(queried g_format)"
for unused in libgmock-dev libbenchmark-dev; do
    grep -qw -- "$unused" "$src/tools/ensure-deps" && fail "$unused is still listed"
done

# As root: installs exactly what is missing, and says so first.
run root "${program/libpcap-dev/}" 0 program
[ $rc -eq 0 ] || fail "root: exit $rc"
grep -qx "tools/ensure-deps: installing for program: libpcap-dev" "$tmp/root.out" || fail "root: said $(cat "$tmp/root.out")"
grep -q -- "install -y -q --no-install-recommends libpcap-dev$" "$tmp/root.apt" || fail "root: apt-get $(cat "$tmp/root.apt")"

# Servers the tests start themselves are not left running as the machine's services.
run service "$program ${tests/ prometheus prometheus-alertmanager/}" 0 program tests
[ $rc -eq 0 ] || fail "service: exit $rc"
for server in prometheus prometheus-alertmanager; do
    grep -qx "tools/ensure-deps: stopping and disabling the $server service its package started" "$tmp/service.out" ||
        fail "service: said $(cat "$tmp/service.out")"
done
grep -q "stopping" "$tmp/root.out" && fail "root: stopped a service it did not install"

# Not root: the command to run, and a failure; nothing installed.
run user "$program" 1000 program tests
[ $rc -eq 1 ] || fail "user: exit $rc"
grep -q "sudo apt-get install -y --no-install-recommends $tests" "$tmp/user.out" || fail "user: said $(cat "$tmp/user.out")"
[ -e "$tmp/user.apt" ] && fail "user: apt-get ran"

# No dpkg: the packages are named and it stops.
rm "$bin/dpkg-query"
run nodpkg "" 0 program
[ $rc -eq 1 ] || fail "no dpkg: exit $rc"
grep -q "no dpkg" "$tmp/nodpkg.out" || fail "no dpkg: said $(cat "$tmp/nodpkg.out")"
grep -q "  $program$" "$tmp/nodpkg.out" || fail "no dpkg: packages not listed: $(cat "$tmp/nodpkg.out")"
[ -e "$tmp/nodpkg.apt" ] && fail "no dpkg: apt-get ran"

# A group that does not exist.
run unknown "" 0 bogus
[ $rc -eq 2 ] || fail "unknown group: exit $rc"
grep -q 'unknown group "bogus"' "$tmp/unknown.out" || fail "unknown group: said $(cat "$tmp/unknown.out")"

[ $failures -eq 0 ] && echo "ensure-deps: every case as expected"
exit $((failures > 0))
