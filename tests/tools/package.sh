#!/usr/bin/env bash
# The Debian package as make deb builds it, from this build's programs: named
# wxtest_VERSION_ARCH.deb, lintian finds no error or warning in it, its dependencies computed; unpacked
# into a scratch directory (dpkg -x), every program in it runs (wxtest -H gives the usage
# text and exit 1, the others --version) and is hardened as hardening-check sees it, every
# manual page renders without a warning and names the others under SEE ALSO, the completion
# of each host program, the documentation and the example plans are in place, the service's
# settings are a conffile and its unit's exposure as systemd-analyze rates it is at most 2.0.
# The scratch directory goes at the end.
#
#   package.sh SRC BUILD-DIR
. "$(dirname "$0")/common.sh"
build=${2:?build directory}

version=$(sed -n 's/.*PROGRAM_VERSION = "\(.*\)".*/\1/p' "$src/src/batch/options.h")
arch=$(dpkg --print-architecture)
deb=$tmp/out/wxtest_${version}_${arch}.deb
out=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" 2>&1) || fail "cpack: $out"
[ -f "$deb" ] || { fail "no $(basename "$deb"): $(ls "$tmp/out")"; exit 1; }

# lintian: no error and no warning (its notes and pedantic tags are its opinion).
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $lint"
errors=$(grep -E '^(E|W):' <<<"$lint")
[ -z "$errors" ] || fail "lintian errors and warnings: $errors"

# The dependencies come from dpkg-shlibdeps: the C library, the libraries of the formats.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libncursesw6 libpq5 libsqlite3-0; do
    grep -q "\b$library\b" <<<"$depends" || fail "Depends has no $library: $depends"
done

root=$tmp/root
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
programs=$(ls "$root/usr/bin")
[ -n "$programs" ] || fail "no program in usr/bin"
for program in $programs; do
    if [ "$program" = wxtest ]; then
        got=$("$root/usr/bin/wxtest" -H </dev/null 2>&1)
        rc=$?
        [ $rc -eq 1 ] || fail "wxtest -H: exit $rc"
        head -1 <<<"$got" | grep -qx 'WXTEST -T -S -Mx -Lxxxx -Exxxx -Cxx -Xxx -\[H|?\]' ||
            fail "wxtest -H: $got"
    else
        got=$("$root/usr/bin/$program" --version </dev/null 2>&1) || fail "$program --version: exit $?: $got"
        [ "$got" = "$program $version" ] || fail "$program --version: \"$got\", want \"$program $version\""
    fi
    [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "no manual page for $program"
done
for page in "$root"/usr/share/man/man1/*.1.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    [ -n "$text" ] || fail "$(basename "$page") renders as nothing"
    see_also=$(sed -n '/^SEE ALSO/,/^[A-Z]/p' <<<"$text")
    for program in $programs; do
        [ "$program.1.gz" = "$(basename "$page")" ] && continue
        grep -q "\b$program(1)" <<<"$see_also" || fail "$(basename "$page"): SEE ALSO has no $program(1): $see_also"
    done
done

# Debian's hardening flags in every program. Control-flow protection is not checked: the
# code is built with it, but Debian 12's C start files carry no CET mark, so the linker
# leaves it off every program there (the system's own too).
for program in $programs; do
    check=$(hardening-check --nocfprotection "$root/usr/bin/$program" 2>&1) ||
        fail "hardening-check $program: $(grep -v ': yes' <<<"$check")"
done

doc=$root/usr/share/doc/wxtest
for f in copyright changelog.gz README.md; do
    [ -f "$doc/$f" ] || fail "no $f in /usr/share/doc/wxtest"
done
for text in "$src"/doc/*.md; do
    [ -e "$text" ] || continue
    cmp -s "$text" "$doc/doc/$(basename "$text")" || fail "doc/$(basename "$text") not in the package"
done
for plan in "$src"/plans/*.toml; do
    [ -e "$plan" ] || continue
    cmp -s "$plan" "$doc/plans/$(basename "$plan")" || fail "example plan $(basename "$plan") not in the package"
done
# The line's Prometheus rules, where doc/line.md says, as the sources have them.
cmp -s "$src/packaging/prometheus/wxtest-rules.yml" "$root/usr/share/wxtest/prometheus/wxtest-rules.yml" ||
    fail "packaging/prometheus/wxtest-rules.yml not in the package as /usr/share/wxtest/prometheus/wxtest-rules.yml"
for program in $programs; do
    [ "$program" = wxtest ] && continue   # its one option prints its usage
    [ -f "$root/usr/share/bash-completion/completions/$program" ] || fail "no bash completion of $program"
done

# The service: its settings a conffile with its comments, what its unit reads; the unit as
# systemd-analyze rates it offline (PID 1 need not be systemd), at most 2.0 of 10.
grep -qx /etc/default/wxtest-line <<<"$(dpkg-deb --info "$deb" conffiles 2>/dev/null)" ||
    fail "/etc/default/wxtest-line is not a conffile"
grep -q '^# ' "$root/etc/default/wxtest-line" || fail "/etc/default/wxtest-line has no comments"
for unit in "$root"/usr/lib/systemd/system/*.service; do
    [ -e "$unit" ] || continue
    for file in $(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit"); do
        [ -f "$root$file" ] || fail "$(basename "$unit") reads $file, which the package does not hold"
    done
    rating=$(systemd-analyze security --offline=true "$unit" 2>&1)
    exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$rating")
    [ -n "$exposure" ] || { fail "systemd-analyze security $(basename "$unit"): $rating"; continue; }
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
        fail "$(basename "$unit"): exposure $exposure, above 2.0: $(grep '✗' <<<"$rating")"
    exposures+="$(basename "$unit") $exposure "
done
# Nothing enables a service: no maintainer script at all.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'postinst|prerm|postrm|preinst')
[ -z "$scripts" ] || fail "maintainer scripts: $scripts"

[ $failures -eq 0 ] && echo "$(basename "$deb"): lintian without errors or warnings; $(echo $programs) run from the unpacked package, hardened; exposure ${exposures:-of no unit}"
exit $((failures > 0))
