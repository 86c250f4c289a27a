#!/usr/bin/env bash
# A manual page as man shows it: no warning from man (groff), every section a page of
# this project has, and every option the program's own usage text lists described under
# OPTIONS (so a new option cannot go undocumented).
#
#   man_page.sh SRC PAGE PROGRAM HELP-OPTION
. "$(dirname "$0")/common.sh"
page=${2:?page} program=${3:?program} help_option=${4:?help option}
name=$(basename "$page" .1)
name=${name%.1.gz}

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "$name(1): man --warnings: $warnings"
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
[ -n "$text" ] || fail "$name(1) renders as nothing"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || fail "$name(1) has no $section section"
done
grep -q "^       $name - " <<<"$text" || fail "$name(1): NAME does not start with \"$name - \""

# The options, as the usage text begins its lines with them ("-T: ...", "  --tests LIST").
usage=$("$program" "$help_option" 2>&1)
options=$(sed -n 's/^ *\(-\{1,2\}[A-Za-z][A-Za-z0-9-]*\).*/\1/p' <<<"$usage" | sort -u)
[ -n "$options" ] || fail "$program $help_option lists no option: $usage"
# The OPTIONS section: from its heading to the next one.
described=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$text")
for option in $options; do
    grep -qE -- "(^ {7}|, )$option([ ,=|]|$|[a-z]+(,|$))" <<<"$described" ||
        fail "$name(1) does not describe $option under OPTIONS"
done

[ $failures -eq 0 ] && echo "$name(1): every section, no warning, $(wc -w <<<"$options") options described"
exit $((failures > 0))
