#!/usr/bin/env bash
# Checks the host tools byte for byte: check-tools.sh MKIMAGE NVSTREAM MAXRSS
set -uo pipefail
mkimage=$1 nvstream=$2 maxrss=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The bytes of a file as one string of hex pairs.
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }

expect_hex() { # file expected-hex what
  local got
  got=$(hex "$1")
  [ "$got" = "$2" ] || fail "$3: got $got, want $2"
}

# ---- mkimage: header fields -------------------------------------------------

printf 123456789 >"$work/digits"
"$mkimage" -n -b "$work/digits" -o "$work/digits.img" || fail "mkimage -n -b"
# mask 0x12345678, the checksum of "123456789" (0x2DFD2D88), len 9, the body
expect_hex "$work/digits.img" 78563412882dfd2d09000000313233343536373839 "digits image"

"$mkimage" -n -b "$work/digits" -m 0x87654321 -c 0xdeadbeef -l 0x100 >"$work/fields.img" ||
  fail "mkimage -m -c -l"
expect_hex "$work/fields.img" 21436587efbeadde00010000313233343536373839 "given fields"

# -d moves len only; the checksum still covers the bytes that are there
"$mkimage" -n -b "$work/digits" -d 1 >"$work/short.img" || fail "mkimage -d 1"
expect_hex "$work/short.img" 78563412882dfd2d0a000000313233343536373839 "len one more"
"$mkimage" -n -b "$work/digits" -d -6 >"$work/long.img" || fail "mkimage -d -6"
# checksum of "123" alone, len 3
crc3=$("$mkimage" -n -b <(printf 123) | od -An -v -tx1 -j4 -N4 | tr -d ' \n')
expect_hex "$work/long.img" "78563412${crc3}03000000313233343536373839" "len shorter than body"

# An empty body: len 0 and a zero checksum.
"$mkimage" -n >"$work/empty.img" || fail "mkimage -n"
expect_hex "$work/empty.img" 785634120000000000000000 "empty image"

# ---- mkimage: partition table -----------------------------------------------

printf 'ABCDE' >"$work/payload"
"$mkimage" -p system:3:"$work/payload" -e cache:1:-4:70000 >"$work/table.img" ||
  fail "mkimage -p -e"
size=$(stat -c %s "$work/table.img")
[ "$size" -eq $((12 + 3 * 28 + 5)) ] || fail "table image size $size"
# first entry: "system", flags 3, offset 96 (behind three entries), length 5
entry1=$(od -An -v -tx1 -j12 -N28 "$work/table.img" | tr -d ' \n')
[ "$entry1" = 73797374656d00000000000000000000030000006000000005000000 ] || fail "entry 1: $entry1"
entry2=$(od -An -v -tx1 -j40 -N28 "$work/table.img" | tr -d ' \n')
[ "$entry2" = 6361636865000000000000000000000001000000fcffffff70110100 ] || fail "entry 2: $entry2"
terminator=$(od -An -v -tx1 -j68 -N28 "$work/table.img" | tr -d ' \n')
[ "$terminator" = "$(printf '%056d' 0)" ] || fail "terminator: $terminator"
payload=$(od -An -v -c -j96 "$work/table.img" | tr -d ' \n')
[ "$payload" = ABCDE ] || fail "payload: $payload"

"$mkimage" -p averyveryverylongname:1:"$work/payload" >/dev/null 2>&1 &&
  fail "a name of 16 characters was accepted"
"$mkimage" -p system:1:"$work/missing" >/dev/null 2>&1 && fail "a missing payload file was accepted"
"$mkimage" -s 10 >/dev/null 2>&1 && fail "a size below the table was accepted"

# ---- mkimage: pseudo-random fill ----------------------------------------------

"$mkimage" -s 1M -r 5 -o "$work/fill-a.img" || fail "mkimage -s 1M"
"$mkimage" -s 1M -r 5 -o "$work/fill-b.img" || fail "mkimage -s 1M again"
"$mkimage" -s 1M -r 6 -o "$work/fill-c.img" || fail "mkimage -s 1M -r 6"
[ "$(stat -c %s "$work/fill-a.img")" -eq 1048576 ] || fail "fill size"
cmp -s "$work/fill-a.img" "$work/fill-b.img" || fail "the same seed gave other bytes"
cmp -s "$work/fill-a.img" "$work/fill-c.img" && fail "another seed gave the same bytes"
lenfield=$(od -An -v -tu4 -j8 -N4 "$work/fill-a.img" | tr -d ' ')
[ "$lenfield" -eq $((1048576 - 12)) ] || fail "fill len field $lenfield"
# the fill is not a constant pattern
distinct=$(od -An -v -tx1 -j40 -N4096 "$work/fill-a.img" | tr ' ' '\n' | sort -u | grep -c .)
[ "$distinct" -gt 200 ] || fail "fill has only $distinct distinct byte values"

# ---- nvstream -----------------------------------------------------------------

cat >"$work/listing" <<'LISTING'
# a comment, then a blank line

550 4 0a0b0c0d
50000 0
24972 3 ffeedd
141 2 -
end
LISTING
"$nvstream" encode "$work/listing" >"$work/stream" || fail "nvstream encode"
expect_hex "$work/stream" \
  012602040000000a0b0c0d0150c300000000018c6103000000ffeedd028d000200000000 "encoded stream"

# decode stops at the end record, whatever follows it (the erased rest of fota)
{ cat "$work/stream"; printf '\001\377\377\377'; } >"$work/dump"
"$nvstream" decode "$work/dump" >"$work/decoded" || fail "nvstream decode"
printf '550 4 0a0b0c0d\n50000 0\n24972 3 ffeedd\n141 2 -\nend\n' >"$work/want"
cmp -s "$work/decoded" "$work/want" || fail "decoded listing: $(cat "$work/decoded")"
"$nvstream" decode <"$work/stream" >"$work/decoded-stdin" || fail "nvstream decode stdin"
cmp -s "$work/decoded-stdin" "$work/want" || fail "decode from standard input"

# the single end byte of a backup that found no item
printf '\000' | "$nvstream" decode >"$work/only-end" || fail "decode of the end byte"
[ "$(cat "$work/only-end")" = end ] || fail "end byte decoded as $(cat "$work/only-end")"

# streams that are not whole
printf 'tag 7\n' | "$nvstream" encode >"$work/bad-tag" || fail "encode tag 7"
expect_hex "$work/bad-tag" 07 "raw tag"
"$nvstream" decode "$work/bad-tag" >/dev/null 2>"$work/err" && fail "bad tag decoded"
grep -qx 'nvstream: bad tag 7 at offset 0' "$work/err" || fail "bad tag message: $(cat "$work/err")"
printf '\001\046\002\004\000' | "$nvstream" decode >/dev/null 2>&1 && fail "short record decoded"
printf '\001\046\002\004\000\000\000\012' | "$nvstream" decode >/dev/null 2>&1 &&
  fail "short value decoded"
printf '550 0\n' | "$nvstream" encode | "$nvstream" decode >/dev/null 2>&1 &&
  fail "a stream without end record decoded"
for bad in '550 2 0a' '550 1 zz' '70000 0' '550' 'tag 256' '550 1 0a extra'; do
  printf '%s\n' "$bad" | "$nvstream" encode >/dev/null 2>&1 && fail "encoded malformed '$bad'"
done

# ---- maxrss -------------------------------------------------------------------

out=$(printf 'through\n' | "$maxrss" cat 2>"$work/rss")
[ "$out" = through ] || fail "maxrss did not pass standard input through: $out"
grep -Eqx 'maxrss [0-9]+ KiB' "$work/rss" || fail "maxrss report: $(cat "$work/rss")"
"$maxrss" sh -c 'exit 3' 2>/dev/null
[ $? -eq 3 ] || fail "maxrss did not keep the exit status"
"$maxrss" sh -c 'kill -TERM $$' 2>/dev/null
[ $? -eq 143 ] || fail "maxrss did not report the signal"
# a child that touches 32 MiB reports at least that
"$maxrss" "$mkimage" -s 32M -o /dev/null 2>"$work/rss32"
kib=$(sed -n 's/^maxrss \([0-9]*\) KiB$/\1/p' "$work/rss32")
[ "${kib:-0}" -ge 32768 ] || fail "maxrss of a 32 MiB child: ${kib:-none}"
"$maxrss" /nonexistent/command 2>/dev/null
[ $? -eq 127 ] || fail "maxrss of a missing command"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "tools: all checks passed"
