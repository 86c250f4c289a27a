#!/usr/bin/env bash
# The bash completion of a host program (wxtest-batch, wxtest-line, wxtest-station) against the program's
# --help: every long option it lists is offered (and nothing else), the options with fixed
# words offer them, the file options offer file names, blanks in them too, and a value with
# nothing to offer gets nothing.
#
#   completion.sh SRC PROGRAM
. "$(dirname "$0")/common.sh"
program=${2:?program}

# complete WORD...: what the completion offers for the last word, one a line, sorted.
complete_words() {
    (
        cd "$tmp" || exit 1
        . "$src/packaging/bash-completion/wxtest-programs"
        complete -p "$(basename "$program")" >/dev/null || { echo "not completed: $(basename "$program")"; exit 1; }
        COMP_WORDS=("$program" "$@")
        COMP_CWORD=$#
        _wxtest_program
        printf '%s\n' "${COMPREPLY[@]}" | grep -v '^$' | sort
    )
}

# The long options of --help, read here on their own: each help line that starts with one.
help_options=$("$program" --help | grep -oE '^ +--[a-z0-9-]+' | tr -d ' ' | sort)
[ "$(wc -l <<<"$help_options")" -ge 5 ] || fail "--help lists too few options: $help_options"
offered=$(complete_words --)
for option in $help_options; do
    grep -qx -- "$option" <<<"$offered" || fail "$option of --help is not offered"
done
[ "$offered" = "$help_options" ] || fail "offered for --: $(echo $offered), want $(echo $help_options)"
touch "$tmp/run.jsonl" "$tmp/report.xml" "$tmp/my results.sqlite" "$tmp/my runs.jsonl"
# Each case: the word to complete, or an option, a blank and the word to complete as typed
# (empty, or with a quote or backslashes), then after a colon what is offered (| between offers).
case $(basename "$program") in
wxtest-batch)
    cases=(
        "--ju:--junit"
        "--clock :real|virtual"
        "--tests b:basic|basic,advanced"
        "--sizes r:rfc2544"
        "--json r:report.xml|run.jsonl"
        "--junit re:report.xml"
        "--json my:my results.sqlite|my runs.jsonl"
        "--db my\\ r:my results.sqlite|my runs.jsonl"
        "--db 'my re:my results.sqlite"
        "--seconds :"
        "--station :"
    )
    ;;
wxtest-line)
    cases=(
        "--l:--listen|--lost-after"
        "--db my:my results.sqlite|my runs.jsonl"
        "--db my\\ res:my results.sqlite"
        "--db \"my ru:my runs.jsonl"
        "--listen :"
        "--refresh :"
    )
    ;;
wxtest-station)
    cases=(
        "--s:--spool|--station"
        "--clock :real|virtual"
        "--db my:my results.sqlite|my runs.jsonl"
        "--config re:report.xml"
        "--plans my\\ ru:my runs.jsonl"
        "--station :"
    )
    ;;
*) fail "no cases for $(basename "$program")" ;;
esac
for c in "${cases[@]}"; do
    words=${c%%:*} want=${c#*:}
    argv=("$words")
    [[ $words == *" "* ]] && argv=("${words%% *}" "${words#* }")
    got=$(complete_words "${argv[@]}" | tr '\n' '|' | sed 's/|$//')
    [ "$got" = "$want" ] || fail "after \"$words\": offered \"$got\", want \"$want\""
done

[ $failures -eq 0 ] && echo "completion of $(basename "$program"): the $(wc -l <<<"$help_options") long options of --help and their values"
exit $((failures > 0))
