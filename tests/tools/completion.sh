#!/usr/bin/env bash
# The bash completion of wxtest-batch against the program's --help: every long option it
# lists is offered (and nothing else), the options with fixed words offer them, the file
# options offer file names, and a value with nothing to offer gets nothing.
#
#   completion.sh SRC WXTEST-BATCH
. "$(dirname "$0")/common.sh"
program=${2:?wxtest-batch}

# complete WORD...: what the completion offers for the last word, one a line, sorted.
complete_words() {
    (
        cd "$tmp" || exit 1
        . "$src/packaging/bash-completion/wxtest-batch"
        COMP_WORDS=("$program" "$@")
        COMP_CWORD=$#
        _wxtest_batch
        printf '%s\n' "${COMPREPLY[@]}" | grep -v '^$' | sort
    )
}

# The long options of --help, read here on their own: each help line that starts with one.
help_options=$("$program" --help | grep -oE '^ +--[a-z0-9-]+' | tr -d ' ' | sort)
[ "$(wc -l <<<"$help_options")" -ge 10 ] || fail "--help lists too few options: $help_options"
offered=$(complete_words --)
for option in $help_options; do
    grep -qx -- "$option" <<<"$offered" || fail "$option of --help is not offered"
done
[ "$offered" = "$help_options" ] || fail "offered for --: $(echo $offered), want $(echo $help_options)"
[ "$(complete_words --ju)" = "--junit" ] || fail "--ju completes to $(complete_words --ju)"

touch "$tmp/run.jsonl" "$tmp/report.xml"
cases=(
    "--clock :real virtual"
    "--tests b:basic basic,advanced"
    "--sizes r:rfc2544"
    "--json r:report.xml run.jsonl"
    "--junit re:report.xml"
    "--seconds :"
    "--station :"
)
for c in "${cases[@]}"; do
    words=${c%%:*} want=${c#*:}
    read -r -a argv <<<"$words"
    [ "${words: -1}" = " " ] && argv+=("")
    got=$(complete_words "${argv[@]}" | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want" ] || fail "after \"$words\": offered \"$got\", want \"$want\""
done

[ $failures -eq 0 ] && echo "completion: the $(wc -l <<<"$help_options") long options of --help and their values"
exit $((failures > 0))
