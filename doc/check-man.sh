#!/usr/bin/env bash
# Checks the manual pages: check-man.sh FOLDER-OF-PAGES UPGRADER-TOOL
# Both render without a warning and have their sections; upgrader(8) names
# every command word, upgrader-tool(1) every subcommand and every option that
# the tool's --help shows.
set -uo pipefail
pages=$1 tool=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for page in upgrader.8 upgrader-tool.1; do
  [ -f "$pages/$page" ] || { fail "$page is missing"; continue; }
  warnings=$(groff -t -man -Tutf8 -ww -z "$pages/$page" 2>&1)
  [ -z "$warnings" ] || fail "$page: groff warns: $warnings"
  text=$(groff -t -man -Tascii -rLL=78n "$pages/$page" 2>/dev/null | sed 's/.\x08//g')
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
    grep -q "^$section\$" <<<"$text" || fail "$page has no section $section"
  done
  long=$(grep -c '^.\{81,\}' <<<"$text")
  [ "$long" = 0 ] || fail "$page: $long lines wider than 80 columns"
done

text=$(groff -t -man -Tutf8 "$pages/upgrader.8" 2>/dev/null | sed 's/.\x08//g')
for section in COMMANDS FILES "THE LOG" PARTITIONS "WHAT EACH COMMAND CHANGES" \
  "FEEDING AN IMAGE FROM A SLOW SOURCE" "BEYOND THE PLAIN STEPS"; do
  grep -q "^$section\$" <<<"$text" || fail "upgrader.8 has no section $section"
done
for word in uncompress restore backup get set clear; do
  grep -Eq "^ {7}([a-z]+, )*$word(,|\$)" <<<"$text" || fail "upgrader.8 does not describe '$word'"
done
for name in '"firmware"' '"fota"' '"scrub"' /2ndfile/uplog 'dd obs='; do
  grep -qF -- "$name" <<<"$text" || fail "upgrader.8 does not mention $name"
done

text=$(groff -t -man -Tutf8 "$pages/upgrader-tool.1" 2>/dev/null | sed 's/.\x08//g')
for sub in "image create" "image inspect" "image verify" "image sign" "nv decode" "nv encode" "picture render"; do
  grep -qF "upgrader-tool $sub" <<<"$text" || fail "upgrader-tool.1 has no synopsis of '$sub'"
  # shellcheck disable=SC2086 # the words are the subcommand
  for option in $("$tool" $sub --help | grep -Eo -- '--[a-z][a-z-]+' | sort -u); do
    [ "$option" = --help ] && continue
    grep -qF -- "$option" <<<"$text" || fail "upgrader-tool.1 does not describe $option of '$sub'"
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "man pages: all checks passed"
