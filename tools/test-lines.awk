# ctest's lines for a terminal of 80 columns: a result line's count, outcome and time
# first, in columns of their own, and the test's name after them (ctest pads every name
# to the longest with dots, which pushes the outcome far to the right). The lines that
# announce a start are left out; everything else passes unchanged.
/^ +Start +[0-9]+: / { next }
match($0, /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /) {
    count = $1
    rest = substr($0, RLENGTH + 1)
    if (match(rest, / \.+ */) || match(rest, /  +/)) {
        name = substr(rest, 1, RSTART - 1)
        outcome = substr(rest, RSTART + RLENGTH)
        gsub(/ +/, " ", outcome)
        printf "%7s %-17s %s\n", count, outcome, name
        fflush()
        next
    }
}
{ print; fflush() }
