#!/usr/bin/env bash
# The Debian package as make deb builds it, from this build's programs: named
# wxtest_VERSION_ARCH.deb, lintian finds no error in it, its dependencies computed; unpacked
# into a scratch directory (dpkg -x), every program in it runs (wxtest -H gives the usage
# text and exit 1, the others --version), every manual page renders without a warning,
# and the completion, the documentation and the example plans are in place. The scratch
# directory goes at the end.
#
#   package.sh SRC BUILD-DIR
. "$(dirname "$0")/common.sh"
build=${2:?build directory}

version=$(sed -n 's/.*PROGRAM_VERSION = "\(.*\)".*/\1/p' "$src/src/batch/options.h")
arch=$(dpkg --print-architecture)
deb=$tmp/out/wxtest_${version}_${arch}.deb
out=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" 2>&1) || fail "cpack: $out"
[ -f "$deb" ] || { fail "no $(basename "$deb"): $(ls "$tmp/out")"; exit 1; }

# lintian: no error (warnings and notes are its opinion, not faults of the package).
lint=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian: $lint"
errors=$(grep '^E:' <<<"$lint")
[ -z "$errors" ] || fail "lintian errors: $errors"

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
    [ -n "$(MANWIDTH=80 man -l "$page" 2>/dev/null)" ] || fail "$(basename "$page") renders as nothing"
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
[ -f "$root/usr/share/bash-completion/completions/wxtest-batch" ] || fail "no bash completion"
# Nothing enables a service: no maintainer script at all.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'postinst|prerm|postrm|preinst')
[ -z "$scripts" ] || fail "maintainer scripts: $scripts"

[ $failures -eq 0 ] && echo "$(basename "$deb"): lintian without errors; $(echo $programs) run from the unpacked package"
exit $((failures > 0))
