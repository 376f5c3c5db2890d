#!/bin/sh
# The man page through mandoc's checker: no warnings, no errors (its style notes are
# not counted). Then the page as mandoc renders it: no words run together by a macro
# that alternates fonts (.BR, .RB, ...), which joins its arguments with no space
# between them, a fault that the checker does not see.
set -u
page=$(cd "$(dirname "$0")/../.." && pwd)/doc/kolven.1
if ! command -v mandoc >/dev/null 2>&1; then
  echo "man page lint skipped: mandoc is not installed"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_together PAGE: one line per pair of arguments of an alternating macro that the
# rendered page shows run together: a word's last letter or digit joined to the next
# word's first. A font change inside a word stays allowed where one side ends or
# begins with anything else (--log=FILE, tcp,PORT, LCK..NAME, ^X) or holds an escape
# (\xHH).
run_together() {
  backspace=$(printf '\b')
  mandoc -Tascii "$1" | sed "s/.$backspace//g" | tr '\n' ' ' | tr -s ' ' >"$work/rendered"
  awk -v rendered="$work/rendered" '
    BEGIN { getline text < rendered }
    function plain(arg) {
      gsub(/\\f(\[[A-Z]*\]|\(..|.)/, "", arg)
      gsub(/\\-/, "-", arg)
      return arg
    }
    /^\.(BR|RB|BI|IB|IR|RI)[ \t]/ {
      rest = substr($0, 5); count = 0
      while (rest != "") {
        sub(/^[ \t]+/, "", rest)
        if (rest == "") break
        if (substr(rest, 1, 1) == "\"") {
          match(rest, /^"([^"]|"")*("|$)/)
          arg = substr(rest, 2, RLENGTH - 1); sub(/"$/, "", arg); gsub(/""/, "\"", arg)
        } else {
          match(rest, /^[^ \t]+/)
          arg = substr(rest, 1, RLENGTH)
        }
        args[++count] = plain(arg)
        rest = substr(rest, RLENGTH + 1)
      }
      for (i = 1; i < count; i++) {
        a = args[i]; b = args[i + 1]
        if (a ~ /\\/ || b ~ /\\/) continue
        if (a !~ /[A-Za-z0-9]$/ || b !~ /^[A-Za-z0-9]/) continue
        if (index(text, a b) == 0) continue
        printf "line %d: \"%s\" and \"%s\" render as \"%s\": %s\n", NR, a, b, a b, $0
      }
    }
  ' "$1"
}

failed=0
if ! said=$(mandoc -Tlint -W warning "$page" 2>&1) || [ -n "$said" ]; then
  printf '%s\n' "$said"
  echo "man_lint_test: doc/kolven.1 has the findings above"
  failed=1
fi

# The check itself, on a page with one fault and the font changes that are meant.
cat >"$work/planted.1" <<'EOF'
.TH PLANTED 1
.SH NAME
planted \- a page
.SH DESCRIPTION
.RB ( "line lost: " \fIreason\fB; ...; the line keeps dropping\fR),
.BI \-\-log= FILE ,
.BI \[rs]x HH ,
.IB /run/lock/ LCK.. NAME
.BR picocom (1),
.RB ( "quoted words" ", " \-\-flow ).
EOF
found=$(run_together "$work/planted.1")
if [ "$(printf '%s\n' "$found" | grep -c '^line 5: ')" -lt 3 ] || printf '%s\n' "$found" | grep -qv '^line 5: '; then
  printf '%s\n' "$found"
  echo "man_lint_test: the run-together check missed the planted line 5 or named another line"
  failed=1
fi

found=$(run_together "$page")
if [ -n "$found" ]; then
  printf '%s\n' "$found"
  echo "man_lint_test: doc/kolven.1 runs words together as above (quote the words of one font)"
  failed=1
fi
[ "$failed" -eq 0 ] || exit 1
echo "man_lint_test: doc/kolven.1 is clean, and renders its words apart"
