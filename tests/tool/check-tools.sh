#!/usr/bin/env bash
# Checks the host tools byte for byte: check-tools.sh UPGRADER_TOOL MAXRSS
set -uo pipefail
tool=$(realpath "$1") maxrss=$(realpath "$2")
fixtures=$(realpath "$(dirname "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The bytes of a file (or of COUNT bytes from OFFSET) as one string of hex pairs.
hex() { od -An -v -tx1 ${2:+-j "$2"} ${3:+-N "$3"} "$1" | tr -d ' \n'; }

expect_hex() { # file expected-hex what
  local got
  got=$(hex "$1")
  [ "$got" = "$2" ] || fail "$3: got $got, want $2"
}

# expect_refused WHAT MESSAGE-PATTERN COMMAND...: status 1, the message on standard error.
expect_refused() {
  local what=$1 pattern=$2 status=0
  shift 2
  "$@" >out 2>err || status=$?
  [ "$status" = 1 ] || fail "$what: status $status, want 1"
  grep -Eq -- "$pattern" err || fail "$what: message '$(cat err)' does not match '$pattern'"
}

create() { "$tool" image create "$@"; }

# ---- image create: header fields --------------------------------------------------------

printf 123456789 >digits
create --test-no-table --test-blob digits --test-size 21 -o digits.img || fail "digits image"
# mask 0x12345678, the checksum of "123456789" (0x2DFD2D88), len 9, the body
expect_hex digits.img 78563412882dfd2d09000000313233343536373839 "digits image"

create --test-no-table --test-blob digits --test-size 21 --test-mask 0x87654321 \
  --test-crc 0xdeadbeef --test-len 0x100 -o - >fields.img || fail "given fields"
expect_hex fields.img 21436587efbeadde00010000313233343536373839 "given fields"

# --test-len-delta moves len only; the checksum covers the bytes that are there
create --test-no-table --test-blob digits --test-size 21 --test-len-delta 1 -o short.img
expect_hex short.img 78563412882dfd2d0a000000313233343536373839 "len one more"
create --test-no-table --test-blob digits --test-size 21 --test-len-delta -6 -o long.img
printf 123 >three
create --test-no-table --test-blob three --test-size 15 -o three.img
expect_hex long.img "78563412$(hex three.img 4 4)03000000313233343536373839" "len shorter than body"

# The header alone: len 0 and a zero checksum.
create --test-no-table --test-size 12 -o empty.img || fail "empty image"
expect_hex empty.img 785634120000000000000000 "empty image"

# An image without entries is one page: the terminator and zero bytes, all checksummed (0).
create -o none.img || fail "image without entries"
[ "$(stat -c %s none.img)" = 2048 ] || fail "an image without entries is not one page"
expect_hex <(head -c 12 none.img) 7856341200000000f4070000 "image without entries"
create --page-size 512 -o small-page.img && [ "$(stat -c %s small-page.img)" = 512 ] ||
  fail "an image is not one page of --page-size"

# ---- image create: partition table ------------------------------------------------------

printf 'ABCDE' >payload
create system:clear:payload --test-entry cache:1:-4:70000 -o table.img ||
  fail "payload and test entry"
[ "$(stat -c %s table.img)" = 2048 ] || fail "table image size $(stat -c %s table.img)"
# first entry: "system", flags 2, offset 96 (behind three entries), length 5
[ "$(hex table.img 12 28)" = 73797374656d00000000000000000000020000006000000005000000 ] ||
  fail "entry 1: $(hex table.img 12 28)"
[ "$(hex table.img 40 28)" = 6361636865000000000000000000000001000000fcffffff70110100 ] ||
  fail "entry 2: $(hex table.img 40 28)"
[ "$(hex table.img 68 28)" = "$(printf '%056d' 0)" ] || fail "terminator: $(hex table.img 68 28)"
[ "$(hex table.img 96 5)" = 4142434445 ] || fail "payload: $(hex table.img 96 5)"
[ "$(hex table.img 101)" = "$(printf '%0*d' $((2 * (2048 - 101))) 0)" ] || fail "zero padding"
# flags as numbers, words or none (a payload flagged compressed must be a gzip tar)
mkdir -p small && printf 'x\n' >small/x && tar czf small.tgz -C small x
for flags in 3:3 compressed:1 clear:2 -:0 :0 0x10:16; do
  create "p:${flags%%:*}:small.tgz" -o f.img || fail "flags ${flags%%:*}"
  [ "$(od -An -tu4 -j28 -N4 f.img | tr -d ' ')" = "${flags#*:}" ] || fail "flags ${flags%%:*}"
done

# ---- image create: refusals write nothing -----------------------------------------------

echo old >kept.img
refuse() { # what pattern args...: refused, kept.img unchanged, no file left beside it
  expect_refused "$@" -o kept.img
  [ "$(cat kept.img)" = old ] || fail "$1: the old output was changed"
  [ "$(ls kept.img.* 2>/dev/null)" = "" ] || fail "$1: left $(ls kept.img.*)"
}
refuse "a name of 16 characters" "name 'sixteencharacter' must have 1 to 15" create sixteencharacter:1:payload
refuse "an empty name" "name '' must have 1 to 15" create :1:payload
refuse "a missing payload" "missing: No such file" create system:1:missing
# a misspelt flag word, or an entry that is none, is a bad command line
while IFS='|' read -r entry message; do
  status=0
  create "$entry" -o kept.img 2>err || status=$?
  [ "$status" = 2 ] && grep -q "^upgrader-tool: '$entry': $message" err ||
    fail "entry $entry: status $status, $(cat err)"
  [ "$(cat kept.img)" = old ] || fail "entry $entry: the old output was changed"
done <<'CASES'
system:zip:payload|flags are compressed, clear
system:compresed,clear:payload|flags are compressed, clear
system:1|an entry is NAME:FLAGS:PATH
CASES
# one partition unpacked twice: on the device the second would unpack over (or clear) the first
refuse "two compressed entries for one partition" \
  "entries 0 and 2 both unpack into partition 'system': on the device the second would unpack over the first, its clear wiping what the first unpacked" \
  create system:compressed:small.tgz modem:compressed:small.tgz system:compressed,clear:small.tgz
# what the device passes over is made, with a warning
while IFS='|' read -r args warning; do
  # shellcheck disable=SC2086 # the words are the entries
  create $args -o warned.img 2>err || fail "create $args refused: $(cat err)"
  grep -qx "upgrader-tool: warning: $warning" err || fail "create $args: warning '$(cat err)'"
done <<'CASES'
|the image has no entry: the device flashes it and unpacks nothing
system:clear:payload|entry 0 (system): clear without compressed: the device passes over the entry, and clears nothing
CASES
create system:compressed:small.tgz system:-:payload -o once.img 2>err && [ ! -s err ] ||
  fail "one compressed entry and a raw one for one partition: $(cat err)"
refuse "a size below the table" "take 73 bytes, more than 10" create --test-size 10 system:-:payload
# 72 entries fit a 2048-byte page, 73 do not; 1 fits 64 bytes, 2 do not.
for i in $(seq 72); do echo "p$i - payload"; done >72.manifest
create -m 72.manifest -o 72.img || fail "72 entries refused"
refuse "73 entries" "73 entries do not fit the first page of 2048 bytes: the table holds at most 72" \
  create -m 72.manifest p73:-:payload
create --page-size 64 a:-:payload -o one.img || fail "one entry in 64 bytes refused"
refuse "2 entries in 64 bytes" "2 entries do not fit the first page of 64 bytes" \
  create --page-size 64 a:-:payload b:-:payload
# a payload ending past the largest signed 32-bit offset (a sparse file; nothing is read)
truncate -s $((2147483647 - 101 + 1)) big # behind the table and a
refuse "an offset past 2^31 - 1" "payload of 'b' would end at offset 2147483648, past 2147483647" \
  create a:-:payload b:-:big
rm -f big
refuse "a table with an image without one" "without a table has no entries" create --test-no-table a:-:payload

# ---- image create: folders packed deterministically ---------------------------------------

mkdir -p tree/bin tree/etc/empty
printf '#!/bin/sh\necho run\n' >tree/bin/run
chmod 0700 tree/bin/run
printf 'conf\n' >tree/etc/conf
chmod 0600 tree/etc/conf
printf 'dot\n' >tree/.profile
chmod 0644 tree/.profile
chmod 0755 tree/bin tree/etc tree/etc/empty
ln -s ../etc/conf tree/bin/conf
create system:compressed,clear:tree modem:compressed:tree --mtime 1700000000 -o tree-a.img ||
  fail "packing a folder"
touch -d '2001-02-03 04:05:06' tree/etc/conf tree/bin tree
SOURCE_DATE_EPOCH=1 create system:compressed,clear:tree modem:compressed:tree --mtime 1700000000 \
  -o tree-b.img || fail "packing again"
cmp -s tree-a.img tree-b.img || fail "the same tree gave another image (times)"
chmod 0755 tree/bin/run
create system:compressed,clear:tree modem:compressed:tree --mtime 1700000000 -o tree-m.img
cmp -s tree-a.img tree-m.img && fail "another mode gave the same image"
chmod 0700 tree/bin/run
create system:compressed,clear:tree modem:compressed:tree --mtime 1700000001 -o tree-c.img
cmp -s tree-a.img tree-c.img && fail "another --mtime gave the same image"
SOURCE_DATE_EPOCH=1700000000 create system:compressed,clear:tree modem:compressed:tree -o tree-d.img
cmp -s tree-a.img tree-d.img || fail "SOURCE_DATE_EPOCH is not the default --mtime"
# the archive as tar sees it: byte order, root 0/0, the tree's modes, one mtime, no gzip time
offset=$(od -An -tu4 -j32 -N4 tree-a.img | tr -d ' ')
length=$(od -An -tu4 -j36 -N4 tree-a.img | tr -d ' ')
tail -c +$((offset + 1)) tree-a.img | head -c "$length" >system.tgz
[ "$(hex system.tgz 0 8)" = 1f8b080000000000 ] || fail "gzip header with a time: $(hex system.tgz 0 8)"
TZ=UTC tar tzvf system.tgz --numeric-owner >listing || fail "tar cannot list the payload"
cat >want.listing <<'LISTING'
-rw-r--r-- 0/0               4 2023-11-14 22:13 .profile
drwxr-xr-x 0/0               0 2023-11-14 22:13 bin/
lrwxrwxrwx 0/0               0 2023-11-14 22:13 bin/conf -> ../etc/conf
-rwx------ 0/0              19 2023-11-14 22:13 bin/run
drwxr-xr-x 0/0               0 2023-11-14 22:13 etc/
-rw------- 0/0               5 2023-11-14 22:13 etc/conf
drwxr-xr-x 0/0               0 2023-11-14 22:13 etc/empty/
LISTING
diff want.listing listing >&2 || fail "the packed tree as tar lists it"
mkdir unpacked && tar xzf system.tgz -C unpacked && diff -r --no-dereference tree unpacked >&2 ||
  fail "the packed tree does not unpack to the same tree"
mkfifo tree/fifo
refuse "a fifo in a folder" "tree/fifo: neither a file, a folder nor a symbolic link" \
  create system:compressed:tree
rm tree/fifo

# A manifest gives the image of the same command line; its paths count from its folder.
mkdir -p m
cat >m/manifest <<'MANIFEST'
# partition   flags              source
system        compressed,clear   ../tree

modem         -                  ../payload
MANIFEST
create -m m/manifest --mtime 5 -o manifest.img || fail "image from a manifest"
create system:compressed,clear:tree modem:-:payload --mtime 5 -o line.img
cmp -s manifest.img line.img || fail "the manifest's image differs from the command line's"
printf 'system compressed\n' >bad.manifest
expect_refused "a manifest line without path" "bad.manifest: line 1: an entry is NAME FLAGS PATH" \
  create -m bad.manifest -o x.img

# ---- image inspect / verify ---------------------------------------------------------------

head -c 3000 /dev/urandom >blob
create system:compressed:tree modem:-:blob -o good.img
"$tool" image verify good.img >out || fail "verify of a good image: $(cat out)"
grep -Eq '^good.img: ok: len [0-9]+, crc 0x[0-9A-F]{8}, 2 entries; the device.s layout not checked \(no --device\)$' out ||
  fail "verify: $(cat out)"
"$tool" image inspect good.img >out || fail "inspect of a good image"
grep -q '^entry 0 (system): gzip tar, 7 members, 28 bytes of files$' out || fail "inspect lists no members"
grep -q ' bin/conf -> ../etc/conf$' out || fail "inspect lists no link"
grep -q '^verdict     ok$' out || fail "inspect verdict"
"$tool" image verify - <good.img >/dev/null || fail "verify from standard input"
# a raw dump of "firmware": zero bytes to the end of the block, then erased flash
{ cat good.img; head -c $((131072 - $(stat -c %s good.img))) /dev/zero
  head -c 131072 /dev/zero | tr '\0' '\377'; } >dump.img
"$tool" image verify dump.img >out || fail "verify of a nanddump"
"$tool" image inspect dump.img | grep -q "^behind len  $((262144 - $(stat -c %s good.img))) bytes$" ||
  fail "inspect does not show the padding of a dump"
# verify counts the padding of an unsigned dump as inspect does: every byte behind len
grep -q "(no --device), then $((262144 - $(stat -c %s good.img))) bytes of padding$" out ||
  fail "verify of a nanddump: $(cat out)"
"$tool" image verify good.img >out && ! grep -q padding out || fail "verify of an image without padding: $(cat out)"

# images with one fault each, and the reason verify gives (inspect gives the same verdict)
patch() { # file offset hex-bytes
  printf "$(echo "$3" | sed 's/../\\x&/g')" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
cp good.img mask.img && patch mask.img 0 79
cp good.img crc.img && patch crc.img $(($(stat -c %s good.img) - 1)) 00
head -c $(($(stat -c %s good.img) - 1)) good.img >cut.img
head -c 8 good.img >header.img
create --test-size 100 -o tiny.img
cp good.img gzip.img && patch gzip.img "$offset" 1f8c
# create carries no payload flagged compressed that is not a sound gzip tar: such an image
# is a test entry over a blob (one entry: the blob lies at offset 68)
unchecked() { # payload image
  create --test-entry "system:compressed:68:$(stat -c %s "$1")" --test-blob "$1" -o "$2"
}
tar cf plain.tar -C tree .
unchecked plain.tar notgz.img
unchecked blob random.img
head -c 200 system.tgz >half.tgz
unchecked half.tgz halfgz.img
create --test-entry system:compressed:-4:10 -o negative.img
create --test-entry system:compressed:100:0 -o zero.img
create --test-entry system:compressed:2000:100 -o past.img
printf 'AAAAAAAAAAAAAAAA\001\0\0\0\0\0\0\0\0\0\0\0' >noname
head -c 28 /dev/zero >>noname
create --test-no-table --test-blob noname -o noname.img
len=$(od -An -tu4 -j8 -N4 good.img | tr -d ' ')
while IFS='|' read -r file page pattern; do
  expect_refused "verify $file" "^upgrader-tool: $file: $pattern" "$tool" image verify ${page:+--page-size $page} "$file"
  status=0
  "$tool" image inspect ${page:+--page-size $page} "$file" >inspect.out 2>&1 || status=$?
  [ "$status" = 1 ] || fail "inspect $file: status $status"
  grep -Eq "^verdict     ${pattern}" inspect.out || fail "inspect $file: $(grep verdict inspect.out)"
  grep -Eq -- "^(\{|\")" <("$tool" image inspect --json ${page:+--page-size $page} "$file") ||
    fail "inspect --json $file"
done <<CASES
header.img||offset 8: the file ends within the 12-byte header \(8 bytes\)
mask.img||offset 0: mask 0x12345679 is not 0x12345678
tiny.img||offset 100: the file ends before its first page of 2048 bytes
cut.img||offset 8: len $len reaches offset $((len + 12)), past the end at $((len + 11))
crc.img||offset 4: crc 0x[0-9A-F]{8} stored, 0x[0-9A-F]{8} computed over the $len bytes behind the header
good.img|68|offset 68: the table has no end within the first 68 bytes
good.img|64|offset 40: entry 1 runs past the first 64 bytes
noname.img||offset 12: the name of entry 0 fills 16 bytes without an ending zero
negative.img||offset 32: entry 0 \(system\): payload offset -4 is negative
zero.img||offset 36: entry 0 \(system\): payload length 0 holds no archive
past.img||offset 2048: entry 0 \(system\): payload 2000 to 2100 runs past the end of the file
notgz.img||offset 68: entry 0 \(system\): payload is not a sound gzip tar archive: not gzip-compressed
random.img||offset 68: entry 0 \(system\): payload is not a sound gzip tar archive: not gzip-compressed
halfgz.img||offset 268: entry 0 \(system\): payload is not a sound gzip tar archive: the gzip stream is cut short
CASES
# Payloads broken where only reading them to their end shows it, each refused by create (nothing
# written), reported by verify and marked by inspect, in its listing and in --json.
mkdir -p two && printf 'first\n' >two/a && printf 'second\n' >two/b
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C two -cf two.tar a b # headers at 0 and 1024
gzip -n <two.tar >sound.tgz
n=$(stat -c %s sound.tgz)
cp sound.tgz gzip-crc.tgz && patch gzip-crc.tgz $((n - 8)) "$(hex sound.tgz $((n - 8)) 1 | tr 0-9a-f 1-9a-f0)"
cp sound.tgz gzip-length.tgz && patch gzip-length.tgz $((n - 1)) 01
head -c $((n - 3)) sound.tgz >gzip-cut.tgz
cp two.tar tar-sum.tar && patch tar-sum.tar $((1024 + 148)) 39
gzip -n <tar-sum.tar >tar-sum.tgz
head -c 2048 two.tar | gzip -n >tar-end.tgz # both members, no end-of-archive marker
# Sound archives that the device's tar reads but cannot unpack (it would fail after the clear):
# a hard link to a file the archive does not hold, a file below a symbolic link, a sparse file.
mkdir -p links && printf 'a\n' >links/a && ln links/a links/b && ln -s /etc links/lnk
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C links -cf hard.tar a b
tar --delete -f hard.tar a && gzip -n <hard.tar >hard-link.tgz
# ... a hard link to a later member (a appended behind b, its link), one to an absolute name.
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C links -rf hard.tar a && gzip -n <hard.tar >later-link.tgz
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -cPf absolute.tar "$PWD/links/a" "$PWD/links/b" 2>/dev/null
gzip -n <absolute.tar >absolute-link.tgz
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C links -cf below.tar lnk
rm links/lnk && mkdir links/lnk && printf 'x\n' >links/lnk/passwd
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C links -rf below.tar lnk/passwd
gzip -n <below.tar >below-link.tgz
truncate -s 1M links/holes && printf 'end\n' >>links/holes
tar --sparse --owner=0 --group=0 --numeric-owner --mtime=@0 -C links -czf sparse.tgz holes
gzip -t gzip-crc.tgz 2>/dev/null && fail "gzip -t passes the changed CRC"
while IFS='|' read -r file at pattern; do
  refuse "create with $file" "^upgrader-tool: $file: offset $at: entry 0 \(system\): payload is not a sound gzip tar archive: $pattern" \
    create "system:compressed:$file"
  unchecked "$file" broken.img
  expect_refused "verify of $file" "^upgrader-tool: broken.img: offset $((68 + at)): entry 0 \(system\): payload is not a sound gzip tar archive: $pattern" \
    "$tool" image verify broken.img
  "$tool" image inspect broken.img >inspect.out
  grep -Eq "^entry 0 \(system\): gzip tar, [0-9]+ members, then BROKEN at offset $((68 + at)): $pattern" inspect.out ||
    fail "inspect of $file: $(grep '^entry 0' inspect.out)"
  "$tool" image inspect --json broken.img >inspect.json
  tr -d ' \n' <inspect.json | grep -q "\"archive\":{\"error\":\"[^\"]*\",\"error_at\":$((68 + at)),\"members\":\[.*\],\"ok\":false}" ||
    fail "inspect --json of $file: $(grep -A3 '"error"' inspect.json)"
done <<CASES
gzip-crc.tgz|$((n - 8))|gzip CRC error
gzip-length.tgz|$((n - 4))|gzip length error
gzip-cut.tgz|$((n - 3))|the gzip stream is cut short
tar-sum.tgz|$(stat -c %s tar-sum.tgz)|tar: Damaged tar archive \(at byte 1024 of the tar stream\)
hard-link.tgz|$(stat -c %s hard-link.tgz)|member 'b' is a hard link to 'a', which is no file an earlier member of the archive makes
later-link.tgz|$(stat -c %s later-link.tgz)|member 'b' is a hard link to 'a', which is no file an earlier member of the archive makes
absolute-link.tgz|$(stat -c %s absolute-link.tgz)|member '/.*/links/b' is a hard link to '/.*/links/a', which is no file an earlier member of the archive makes
below-link.tgz|$(stat -c %s below-link.tgz)|member 'lnk/passwd' lies below the symbolic link 'lnk'
sparse.tgz|$(stat -c %s sparse.tgz)|member 'holes' is a sparse file, which the device's tar does not unpack
tar-end.tgz|$(stat -c %s tar-end.tgz)|the tar stream ends at its byte 2048 without the end-of-archive marker
CASES
create system:compressed:sound.tgz -o sound.img && "$tool" image verify sound.img >/dev/null ||
  fail "a sound payload refused"
# two gzip members, then zero padding to a block (bsdtar's), which the device's tar leaves unread
{ head -c 1024 two.tar | gzip -n; tail -c +1025 two.tar | gzip -n; head -c 10240 /dev/zero; } >padded.tgz
create system:compressed:padded.tgz -o padded.img || fail "two members and padding refused"
# The device passes over entries without the compressed flag: their ranges do not matter.
create --test-entry cache:-:-4:70000 -o ignored.img
"$tool" image verify ignored.img >/dev/null || fail "an unflagged entry outside the file refused"
expect_refused "verify of a missing file" "missing.img: No such file" "$tool" image verify missing.img

# ---- image create / verify --device: the lab device's own /proc/mtd and /proc/mounts ---------

mtd=$fixtures/lab-device.mtd mounts=$fixtures/lab-device.mounts
on_device() { "$tool" image verify --device "$mtd" --mounts "$mounts" "$@"; }
mkdir -p fits/etc && printf 'conf\n' >fits/etc/conf
create system:compressed,clear:fits modem:compressed:sound.tgz notes:-:payload -o fits.img
on_device fits.img >out || fail "an image that fits the lab device: $(cat out)"
grep -Eq "^fits.img: ok: .*, 3 entries; fits .*lab-device.mtd and .*lab-device.mounts \(1 of 512 blocks of \"firmware\", 10 kept for bad blocks\)$" out ||
  fail "verify --device: $(cat out)"
mkdir -p big && truncate -s 17M big/zeros # 17 MiB of files for the 16 MiB "system"
create data:compressed:fits -o data.img
create fota:compressed:fits -o fota.img
create system:compressed:big -o unpacked.img
# jffs2 keeps 5 of the 128 blocks of "system" and 4 KiB of each other block: 15618048 bytes of
# nodes, a 4 KiB page of a file and its 68-byte header each, 44 bytes for the entry of "blob".
mkdir -p jffs2-fits jffs2-over
truncate -s $((3750 * 4096)) jffs2-fits/blob && truncate -s $((3751 * 4096)) jffs2-over/blob
create system:compressed:jffs2-fits -o jffs2-fits.img
create system:compressed:jffs2-over -o jffs2-over.img
on_device jffs2-fits.img >/dev/null || fail "files that fit jffs2 refused"
# 502 of 512 blocks are left when 10 are kept for bad ones
create --test-size $((502 * 131072 + 1)) -o over.img
create --test-size $((502 * 131072)) -o edge.img
on_device edge.img >/dev/null || fail "an image of 502 blocks refused"
while IFS='|' read -r file pattern; do
  expect_refused "verify --device $file" "^upgrader-tool: $file: .*lab-device.mtd: $pattern\$" on_device "$file"
done <<'CASES'
data.img|entry 0 \(data\): the device has no partition 'data'
fota.img|entry 0 \(fota\): no file system is mounted from /dev/mtdblock2, the block device of partition 'fota'
unpacked.img|entry 0 \(system\): its files take 18121776 bytes on jffs2 \(nodes included, uncompressed\), more than the 15618048 bytes jffs2 writes on partition 'system'
jffs2-over.img|entry 0 \(system\): its files take 15619208 bytes on jffs2 \(nodes included, uncompressed\), more than the 15618048 bytes jffs2 writes on partition 'system'
over.img|the image of 65798145 bytes takes 503 blocks of 131072 bytes; "firmware" has 512, 10 of them kept for bad blocks
CASES
"$tool" image verify --device "$mtd" fota.img >/dev/null || fail "without --mounts fota is not checked"
# Without the mounts the file system is not known: the files are held against the partition.
expect_refused "verify --device unpacked.img without --mounts" "^upgrader-tool: unpacked.img: .*lab-device.mtd: entry 0 \(system\): its files take 17825792 bytes, more than the 16777216 bytes of partition 'system'\$" \
  "$tool" image verify --device "$mtd" unpacked.img
"$tool" image verify --device "$mtd" jffs2-over.img >/dev/null || fail "without --mounts jffs2 is not assumed"
"$tool" image verify --device "$mtd" --bad-blocks 9 over.img >/dev/null || fail "--bad-blocks 9 refused"
refuse "create --device with a partition the device lacks" "entry 0 \(data\): the device has no partition 'data'" \
  create --device "$mtd" data:compressed:fits
rm -f over.img edge.img
# The texts are read by the device's own code: what it finds in them, and nothing else.
printf 'mtd0: 00100000 00020000 "fota"\n' >nofirmware.mtd
# a write-size column, which the device's reading of /proc/mtd does not take
printf 'dev:    size   erasesize  writesize  name\nmtd1: 04000000 00020000 00001000 "firmware"\n' >wide.mtd
# "firmware" past the 2047 bytes of the device's one read
{ for i in $(seq 60); do printf 'mtd%d: 00100000 00020000 "spare-%02d-padding-"\n' 6 "$i"; done
  printf 'mtd1: 04000000 00020000 "firmware"\n'; } >late.mtd
# a "system" without an erase size, which the device passes over
sed 's/^mtd4: 01000000 00020000 /mtd4: 01000000 00000000 /' "$mtd" >noerase.mtd
while IFS='|' read -r file image pattern; do
  expect_refused "verify --device $file" "$pattern" "$tool" image verify --device "$file" "$image"
done <<'CASES'
nofirmware.mtd|fits.img|nofirmware.mtd: no partition "firmware"
wide.mtd|fits.img|wide.mtd: no partition "firmware"
late.mtd|fits.img|late.mtd: no partition "firmware"
noerase.mtd|fits.img|noerase.mtd: entry 0 \(system\): the device has no partition 'system'
CASES
# A mount point of any length, its file system the field after it, as the device reads the line.
long=/mnt/$(printf 'a-mount-point-longer-than-sixty-three-characters-%.0s' 1 2)
sed "s|/mnt/system|$long|" "$mounts" >long.mounts
expect_refused "verify --device with a long mount point" "entry 0 \(system\): its files take 15619208 bytes on jffs2" \
  "$tool" image verify --device "$mtd" --mounts long.mounts jffs2-over.img
"$tool" image verify --device "$mtd" --mounts long.mounts jffs2-fits.img >/dev/null ||
  fail "a long mount point: files that fit jffs2 refused"

# ---- image create: a root file system's modes, owners and device nodes ----------------------

mkdir -p rootfs/bin rootfs/etc rootfs/tmp
printf 'root:*:1::::::\n' >rootfs/etc/shadow
printf 'su\n' >rootfs/bin/su
printf 'odd\n' >rootfs/bin/odd
chmod 0755 rootfs/bin rootfs/etc
chmod 0600 rootfs/etc/shadow
chmod 4755 rootfs/bin/su
chmod 0644 rootfs/bin/odd
chmod 1777 rootfs/tmp
cat >devtable <<'TABLE'
# name         type mode uid gid major minor start inc count
/              d    755  0   0   -     -     -     -   -
/dev           d    755  0   0   -     -     -     -   -
/dev/console   c    600  0   5   5     1     -     -   -
/dev/ttyS      c    660  0   20  4     64    0     1   2
/dev/mtdblock4 b    640  0   6   31    4     -     -   -
/dev/initctl   p    600  0   0   -     -     -     -   -
/etc/shadow    f    600  0   42  -     -     -     -   -
/bin/odd       f    6644 0   0   -     -     -     -   -
/var           d    1770 0   0   -     -     -     -   -
TABLE
create --devtable devtable system:compressed,clear:rootfs -o rootfs-a.img || fail "a root file system"
touch -d '2001-02-03 04:05:06' rootfs/etc/shadow rootfs/tmp
create --devtable devtable system:compressed,clear:rootfs -o rootfs-b.img
cmp -s rootfs-a.img rootfs-b.img || fail "the root file system packed twice gave two images"
"$tool" image extract rootfs-a.img system -o rootfs.tgz || fail "extract of the payload"
TZ=UTC tar -tvvzf rootfs.tgz --numeric-owner >listing || fail "tar cannot list the root file system"
cat >want.listing <<'LISTING'
drwxr-xr-x 0/0               0 1970-01-01 00:00 bin/
-rwSr-Sr-- 0/0               4 1970-01-01 00:00 bin/odd
-rwsr-xr-x 0/0               3 1970-01-01 00:00 bin/su
drwxr-xr-x 0/0               0 1970-01-01 00:00 dev/
crw------- 0/5             5,1 1970-01-01 00:00 dev/console
prw------- 0/0               0 1970-01-01 00:00 dev/initctl
brw-r----- 0/6            31,4 1970-01-01 00:00 dev/mtdblock4
crw-rw---- 0/20           4,64 1970-01-01 00:00 dev/ttyS0
crw-rw---- 0/20           4,65 1970-01-01 00:00 dev/ttyS1
drwxr-xr-x 0/0               0 1970-01-01 00:00 etc/
-rw------- 0/42             15 1970-01-01 00:00 etc/shadow
drwxrwxrwt 0/0               0 1970-01-01 00:00 tmp/
drwxrwx--T 0/0               0 1970-01-01 00:00 var/
LISTING
diff want.listing listing >&2 || fail "the root file system as GNU tar lists it"
# inspect shows each member as tar does: mode, owner, size or major,minor, path
"$tool" image inspect rootfs-a.img | awk '/^  [-dlhcbp?][-r]/ { print $1, $2, $3, $6 }' >shown
awk '{ print $1, $2, $3, $6 }' want.listing | diff - shown >&2 || fail "inspect's listing differs from tar's"
while IFS='|' read -r line pattern; do
  printf '%s\n' "$line" >bad.table
  refuse "device table line '$line'" "bad.table: line 1: $pattern" create --devtable bad.table system:compressed:rootfs
done <<'CASES'
/dev/x c 600 0 0 1|a line is NAME TYPE MODE
/dev/x q 600 0 0 1 1 - - -|a line is NAME TYPE MODE
/dev/x c 10000 0 0 1 1 - - -|a line is NAME TYPE MODE
/nodir/x c 600 0 0 1 1 - - -|the folder of 'nodir/x' is neither in the tree nor made by an earlier line
/etc/missing f 600 0 0 - - - - -|'etc/missing' is not a file of the tree
/bin/su c 600 0 0 1 1 - - -|'bin/su' is in the tree already
/../x d 755 0 0 - - - - -|'/../x' is not a plain path below the tree
CASES
# one table for several folders: its messages name the entry whose folder it does not fit
mkdir -p only-a/etc only-b/etc && printf 'a\n' >only-a/etc/only
printf '/etc/only f 600 0 0 - - - - -\n' >only.table
refuse "a device table line one of two folders lacks" \
  "^upgrader-tool: entry 1 \(modem\): only.table: line 1: 'etc/only' is not a file of the tree\$" \
  create --devtable only.table system:compressed:only-a modem:compressed:only-b

# ---- image extract: one payload as it is, or unpacked, refusing hostile archives -------------

"$tool" image extract rootfs-a.img 0 -o by-index.tgz && cmp -s rootfs.tgz by-index.tgz ||
  fail "extract by index"
"$tool" image extract fits.img notes -o - | cmp -s - payload || fail "extract to standard output"
"$tool" image extract fits.img modem -C unpacked-modem && cmp -s unpacked-modem/a two/a &&
  cmp -s unpacked-modem/b two/b || fail "extract into a folder"
mkdir -p hostile/in outside
printf 'evil\n' >hostile/in/f
ln -s "$PWD/outside" hostile/link
tar -czPf dotdot.tgz -C hostile/in --transform 's,^,../,' f
tar -czPf absolute.tgz -C hostile/in --transform "s,^,$PWD/outside/," f
tar -cPf symlink.tar -C hostile link && tar -rPf symlink.tar -C hostile/in --transform 's,^f$,link/f,' f
gzip -n symlink.tar
while IFS='|' read -r file pattern; do
  unchecked "$file" hostile.img || fail "$file: no image"
  expect_refused "extract of $file" "^upgrader-tool: hostile.img: $pattern" \
    "$tool" image extract hostile.img system -C into
  [ ! -e into ] && [ -z "$(ls outside)" ] && [ -z "$(ls -d into.* 2>/dev/null)" ] ||
    fail "extract of $file left $(ls -d into* outside/* 2>/dev/null)"
done <<'CASES'
dotdot.tgz|entry 0 \(system\): ../f: Path contains '..'
absolute.tgz|entry 0 \(system\): /.*/outside/f: Path is absolute
symlink.tar.gz|offset [0-9]+: entry 0 \(system\): payload is not a sound gzip tar archive: member 'link/f' lies below the symbolic link 'link'
CASES
# By default no owners, no setuid or setgid bits, no device nodes: not even root makes them
# out of an image; --root-fs keeps them, for a root file system tree.
"$tool" image extract rootfs-a.img system -C plain-tree 2>note || fail "extract of the root file system: $(cat note)"
grep -qx 'upgrader-tool: note: rootfs-a.img: entry 0 (system): 4 device nodes left out, 2 setuid or setgid modes cleared (--root-fs keeps them)' note ||
  fail "extract's note: $(cat note)"
[ ! -e plain-tree/dev/console ] && [ ! -e plain-tree/dev/mtdblock4 ] && [ -p plain-tree/dev/initctl ] ||
  fail "extract made device nodes: $(ls plain-tree/dev)"
[ "$(stat -c '%a %u:%g' plain-tree/bin/su plain-tree/bin/odd plain-tree/etc/shadow plain-tree/tmp | tr '\n' ' ')" = \
  "755 $(id -u):$(id -g) 644 $(id -u):$(id -g) 600 $(id -u):$(id -g) 1777 $(id -u):$(id -g) " ] ||
  fail "extract's modes and owners: $(stat -c '%n %a %u:%g' plain-tree/bin/su plain-tree/bin/odd plain-tree/etc/shadow plain-tree/tmp)"
[ "$(stat -c %a plain-tree)" = "$(printf '%o' $((0777 & ~$(umask))))" ] || fail "the folder's mode $(stat -c %a plain-tree)"
if [ "$(id -u)" = 0 ]; then
  "$tool" image extract --root-fs rootfs-a.img system -C root-tree 2>note && [ ! -s note ] ||
    fail "extract --root-fs: $(cat note)"
  [ "$(stat -c '%F %t,%T %a %u:%g' root-tree/dev/console)" = "character special file 5,1 600 0:5" ] &&
    [ "$(stat -c '%a %u:%g' root-tree/bin/su root-tree/bin/odd root-tree/etc/shadow | tr '\n' ' ')" = "4755 0:0 6644 0:0 600 0:42 " ] ||
    fail "extract --root-fs: $(stat -c '%n %F %a %u:%g' root-tree/dev/console root-tree/bin/su root-tree/bin/odd root-tree/etc/shadow)"
else
  echo "tools: not root, extract --root-fs's owners and device nodes not checked"
fi
status=0
"$tool" image extract --root-fs rootfs-a.img system -o x 2>err || status=$?
[ "$status" = 2 ] && grep -q 'root-fs goes with -C' err || fail "--root-fs with -o: status $status, $(cat err)"
expect_refused "extract into a folder that holds files" "^upgrader-tool: unpacked-modem: not an empty folder" \
  "$tool" image extract fits.img modem -C unpacked-modem
# offsets in the image file, as verify names them
verify_at=$("$tool" image verify broken.img 2>&1 | sed -n 's/^upgrader-tool: broken.img: offset \([0-9]*\): .*/\1/p')
expect_refused "extract of a broken payload" "^upgrader-tool: broken.img: offset ${verify_at:-none}: entry 0 \(system\): payload is not a sound gzip tar archive: the tar stream ends" \
  "$tool" image extract broken.img 0 -C into
expect_refused "extract of a missing entry" "^upgrader-tool: fits.img: no entry cache among the 3 of the table" \
  "$tool" image extract fits.img cache -o x

# ---- image sign / verify --key: the signature block ------------------------------------------

openssl genpkey -algorithm ed25519 -out one.key 2>/dev/null && openssl pkey -in one.key -pubout -out one.pem &&
  openssl genpkey -algorithm ed25519 -out two.key 2>/dev/null && openssl pkey -in two.key -pubout -out two.pem ||
  fail "openssl cannot make the keys"
one_id=$(openssl pkey -pubin -in one.pem -outform DER | tail -c 32 | sha256sum | cut -c 1-16)
create -o plain.img
cp plain.img inplace.img
"$tool" image sign --key one.key --compatible lab inplace.img || fail "sign in place"
"$tool" image sign --key one.key --compatible lab -o signed.img plain.img || fail "sign into -o"
cmp -s inplace.img signed.img || fail "signing in place and into -o differ"
cmp -s plain.img <(head -c 2048 signed.img) || fail "signing changed the image's bytes"
# The block: magic, version 1, Ed25519, its size, len 2036, the key id, the name, the digest.
[ "$(stat -c %s signed.img)" = $((2048 + 184)) ] || fail "signed image of $(stat -c %s signed.img) bytes"
[ "$(hex signed.img 2048 16)" = 5550534201000100b8000000f4070000 ] || fail "block fields: $(hex signed.img 2048 16)"
[ "$(hex signed.img 2064 8)" = "$one_id" ] || fail "key id $(hex signed.img 2064 8), want $one_id"
[ "$(hex signed.img 2072 64)" = "6c6162$(printf '%0122d' 0)" ] || fail "compatible: $(hex signed.img 2072 64)"
[ "$(hex signed.img 2136 32)" = "$(sha256sum <plain.img | cut -c 1-64)" ] || fail "digest: $(hex signed.img 2136 32)"
head -c 2168 signed.img | tail -c 120 >message.expected
tail -c 64 signed.img >signature
openssl pkeyutl -verify -pubin -inkey one.pem -rawin -in message.expected -sigfile signature >/dev/null ||
  fail "openssl does not verify the block's signature"
"$tool" image verify --key two.pem --key one.pem --compatible lab signed.img >out ||
  fail "verify with the signer among two keys"
grep -qF "signed by key $one_id (one.pem) for 'lab'" out || fail "verify names: $(cat out)"
"$tool" image verify signed.img >out && grep -qF 'signature block present, not checked (no --key)' out ||
  fail "verify without --key: $(cat out)"
"$tool" image inspect --json signed.img >signed.json &&
  grep -q "\"key_id\": \"$one_id\"" signed.json && grep -q '"compatible": "lab"' signed.json &&
  grep -q '"digest_ok": true' signed.json || fail "inspect --json of the block"
# Signed elsewhere: the message written, signed by openssl, attached after it is checked.
"$tool" image sign --print-message --pubkey one.pem --compatible lab -o message plain.img &&
  cmp -s message message.expected || fail "--print-message is not the block's message"
openssl pkeyutl -sign -rawin -inkey one.key -in message -out elsewhere.sig || fail "openssl pkeyutl -sign"
"$tool" image sign --signature elsewhere.sig --pubkey one.pem --compatible lab -o attached.img plain.img &&
  cmp -s attached.img signed.img || fail "the attached signature does not give the signed image"
# An entry flagged compressed, or its payload, outside the checksummed bytes 12 up to 12 + len:
# the device unpacks no such entry, so verify refuses it, sign and print-message sign none, and
# create writes none (a test entry may lie there unsigned, for the device's tests).
printf 'x' >xfile && tar czf x.tgz xfile
create --test-entry "system:compressed,clear:131072:$(stat -c %s x.tgz)" --test-size 1864 -o outside.img
create --test-entry "system:compressed:4:20" -o header-payload.img
for args in "outside.img|entry 0 \(system\): payload 131072 to $((131072 + $(stat -c %s x.tgz))) lies outside the checksummed bytes 12 to 1864: the device refuses it" \
  "header-payload.img|entry 0 \(system\): payload 4 to 24 lies outside the checksummed bytes 12 to 2048"; do
  file=${args%%|*} pattern=${args#*|}
  expect_refused "sign $file" "^upgrader-tool: $file: $pattern" "$tool" image sign --key one.key -o never.img "$file"
  [ ! -e never.img ] || fail "sign $file wrote never.img"
  expect_refused "print-message $file" "$pattern" "$tool" image sign --print-message --pubkey one.pem "$file"
done
create --test-entry system:compressed:131072:10 --test-size 1864 -o - >/dev/null ||
  fail "create refuses an unsigned test entry outside the checksummed bytes"
expect_refused "create --sign of an entry outside" "^upgrader-tool: entry 0 \(system\): payload 131072 to 131082 lies outside" \
  create --sign one.key --test-entry system:compressed:131072:10 --test-size 1864 -o never.img
expect_refused "create with len short of the payload" "^upgrader-tool: entry 0 \(system\): payload 68 to [0-9]* lies outside the checksummed bytes 12 to 100:" \
  create --test-len 88 system:compressed:x.tgz -o never.img
[ ! -e never.img ] || fail "create wrote never.img"
create --test-entry system:compressed:1000:500 --test-len 600 -o in-file.img
expect_refused "verify of an entry outside" "offset 12: entry 0 \(system\): payload 1000 to 1500 lies outside the checksummed bytes 12 to 612" \
  "$tool" image verify in-file.img
# Signing again replaces the block; create --sign makes the same block as sign.
"$tool" image sign --key two.key -o resigned.img signed.img && [ "$(stat -c %s resigned.img)" = 2232 ] &&
  "$tool" image verify --key two.pem resigned.img >/dev/null || fail "signing a signed image replaces its block"
create --sign one.key --compatible lab -o created.img &&
  cmp -s created.img signed.img || fail "create --sign differs from sign"
cp signed.img cut.img && truncate -s -1 cut.img
{ cat signed.img && printf x; } >trailing.img
{ cat plain.img && printf 'junk'; } >junk.img
# one byte more behind the table, the checksum right: only the signature finds it
printf X >one-byte
create --test-blob one-byte -o changed.img && tail -c 184 signed.img >>changed.img
while IFS='|' read -r what pattern args; do
  # shellcheck disable=SC2086 # the words are the arguments
  expect_refused "$what" "$pattern" "$tool" $args
done <<'CASES'
verify by a key not given|^upgrader-tool: signed.img: offset 2048: signature key [0-9a-f]{16} not among the keys given$|image verify --key two.pem signed.img
verify for another product|^upgrader-tool: signed.img: offset 2048: image for product 'lab', not 'other'$|image verify --key one.pem --compatible other signed.img
verify of an unsigned image|^upgrader-tool: plain.img: offset 2048: no signature block at offset 2048: 0 bytes$|image verify --key one.pem plain.img
verify of a cut block|^upgrader-tool: cut.img: offset 2048: signature block cut short: 183 of 184 bytes$|image verify --key one.pem cut.img
verify of bytes after the block|^upgrader-tool: trailing.img: offset 2048: input goes on after the signature block: 1 bytes after the block$|image verify --key one.pem trailing.img
verify of a byte changed after signing|^upgrader-tool: changed.img: offset 2048: image digest [0-9a-f]{64} differs from the signed [0-9a-f]{64}$|image verify --key one.pem changed.img
sign over bytes that are no block|^upgrader-tool: junk.img: the 4 bytes behind the checksummed ones \(offset 2048\) are not a signature block|image sign --key one.key -o x junk.img
sign over bytes after a block|^upgrader-tool: trailing.img: 1 bytes follow the signature block at offset 2048|image sign --key one.key -o x trailing.img
a signature by another key|^upgrader-tool: elsewhere.sig: does not verify with two.pem|image sign --signature elsewhere.sig --pubkey two.pem --compatible lab -o x plain.img
a public key to sign with|^upgrader-tool: one.pem: not an Ed25519 private key in PEM|image sign --key one.pem -o x plain.img
a private key to verify with|^upgrader-tool: one.key: not an Ed25519 public key in PEM|image verify --key one.key signed.img
CASES
[ ! -e x ] || fail "a refused signing wrote its output"
# A signature made over another message than the one attached: with --compatible on one half
# only, the refusal says so.
"$tool" image sign --print-message --pubkey one.pem -o unnamed.msg plain.img &&
  openssl pkeyutl -sign -rawin -inkey one.key -in unnamed.msg -out unnamed.sig ||
  fail "a message without a product name, signed"
while IFS='|' read -r what pattern args; do
  # shellcheck disable=SC2086 # the words are the arguments
  expect_refused "$what" "$pattern" "$tool" $args
done <<'CASES'
--compatible when attaching only|^upgrader-tool: unnamed.sig: does not verify with one.pem over the message of plain.img for lab, but does over the message for no product: the message was printed without --compatible; give --print-message and --signature the same --compatible$|image sign --signature unnamed.sig --pubkey one.pem --compatible lab -o x plain.img
--compatible when printing only|^upgrader-tool: elsewhere.sig: does not verify with one.pem over the message of plain.img \(a product-name mismatch\? --print-message and --signature must be given the same --compatible\)$|image sign --signature elsewhere.sig --pubkey one.pem -o x plain.img
another product when attaching|^upgrader-tool: elsewhere.sig: does not verify with one.pem over the message of plain.img for other \(a product-name mismatch\?|image sign --signature elsewhere.sig --pubkey one.pem --compatible other -o x plain.img
CASES
[ ! -e x ] || fail "a refused signature wrote its output"
# A private key under a passphrase: --passin as OpenSSL takes it (pass:, env:, file: its first
# line, fd: the first line read from the descriptor); the signed image is the one an unencrypted
# copy of the key makes. Without a passphrase, or with a wrong one, the key is named.
openssl pkey -in one.key -aes-256-cbc -passout pass:'two words' -out locked.key ||
  fail "openssl cannot encrypt the key"
printf 'two words\nnot this line\n' >phrase
for source in "pass:two words" env:PHRASE file:phrase fd:3; do
  rm -f locked.img
  PHRASE='two words' "$tool" image sign --key locked.key --passin "$source" --compatible lab \
    -o locked.img plain.img 3<phrase && cmp -s locked.img signed.img ||
    fail "sign with --passin $source"
done
PHRASE='two words' create --sign locked.key --passin env:PHRASE --compatible lab -o locked.img &&
  cmp -s locked.img signed.img || fail "create --sign with --passin"
"$tool" image sign --key one.key --passin pass:unused --compatible lab -o locked.img plain.img &&
  cmp -s locked.img signed.img || fail "--passin with a key that has no passphrase"
rm -f x
while IFS='|' read -r what status pattern args; do
  got=0
  # shellcheck disable=SC2086 # the words are the arguments
  "$tool" $args >out 2>err || got=$?
  [ "$got" = "$status" ] && grep -Eq -- "$pattern" err || fail "$what: status $got, $(cat err)"
done <<'CASES'
an encrypted key without --passin|1|^upgrader-tool: locked.key: the private key is encrypted: give its passphrase with --passin \(pass:TEXT, env:VAR, file:PATH or fd:N\)$|image sign --key locked.key -o x plain.img
an encrypted key to create with|1|^upgrader-tool: locked.key: the private key is encrypted: give its passphrase|image create --sign locked.key -o x
a wrong passphrase|1|^upgrader-tool: locked.key: the passphrase of --passin does not decrypt the private key$|image sign --key locked.key --passin pass:wrong -o x plain.img
an unset variable|1|^upgrader-tool: --passin: the environment variable UPGRADER_NO_SUCH_PHRASE is not set$|image sign --key locked.key --passin env:UPGRADER_NO_SUCH_PHRASE -o x plain.img
a missing phrase file|1|^upgrader-tool: no-phrase: |image sign --key locked.key --passin file:no-phrase -o x plain.img
a form OpenSSL has not|2|^upgrader-tool: --passin: 'two' is none of pass:TEXT, env:VAR, file:PATH, fd:N$|image sign --key locked.key --passin two -o x plain.img
a descriptor that is no number|2|^upgrader-tool: --passin: 'fd:x' is none of|image sign --key locked.key --passin fd:x -o x plain.img
--passin without a private key|2|^upgrader-tool: image sign: --passin goes with --key$|image sign --print-message --pubkey one.pem --passin pass:x -o x plain.img
--passin without --sign|2|^upgrader-tool: --passin goes with --sign$|image create --passin pass:x -o x
CASES
[ ! -e x ] || fail "a refused passphrase wrote an output"
# Key, signature and image files are read with a bound, counted as they come in: a device or a
# pipe without end is refused at the bound (status 1), a regular file beyond it at once.
head -c 65536 /dev/zero >full.key
head -c 70000 /dev/zero >over.sig
truncate -s 2147483648 huge.img
while IFS='|' read -r what pattern args; do
  # shellcheck disable=SC2086 # the words are the arguments
  expect_refused "$what" "$pattern" "$tool" $args
done <<'CASES'
a key read from /dev/zero|^upgrader-tool: /dev/zero: more than 65536 bytes, larger than a key file can be$|image sign --key /dev/zero -o x plain.img
a public key read from /dev/zero|^upgrader-tool: /dev/zero: more than 65536 bytes, larger than a key file can be$|image verify --key /dev/zero signed.img
a key to create with read from /dev/zero|^upgrader-tool: /dev/zero: more than 65536 bytes, larger than a key file can be$|image create --sign /dev/zero -o x
a key file of the bound is read|^upgrader-tool: full.key: not an Ed25519 private key in PEM|image sign --key full.key -o x plain.img
a signature from /dev/zero|^upgrader-tool: /dev/zero: more than 65536 bytes, larger than a signature file can be$|image sign --signature /dev/zero --pubkey one.pem -o x plain.img
a signature file over the bound|^upgrader-tool: over.sig: more than 65536 bytes, larger than a signature file can be$|image sign --signature over.sig --pubkey one.pem -o x plain.img
an image of 2 GiB to sign|^upgrader-tool: huge.img: more than 2147483647 bytes, larger than an image can be$|image sign --key one.key -o x huge.img
an image of 2 GiB to verify|^upgrader-tool: huge.img: more than 2147483647 bytes, larger than an image can be$|image verify huge.img
CASES
expect_refused "a key from a pipe without end" \
  '^upgrader-tool: /dev/fd/[0-9]+: more than 65536 bytes, larger than a key file can be$' \
  "$tool" image sign --key <(yes) -o x plain.img
rm -f huge.img
[ ! -e x ] || fail "a refused signing wrote its output"
# A product name is what a device's one-line compatible file can hold: 1 to 63 bytes, no line
# end, no other control character (status 2, nothing written); UTF-8 and 63 bytes are taken.
name63=$(printf '%063d' 0)
while IFS='|' read -r what name; do
  name=$(printf "$name.")
  name=${name%.} # a line end at the end kept
  for command in "image sign --key one.key -o x plain.img" "image create --sign one.key -o x" \
    "image verify --key one.pem signed.img"; do
    status=0
    # shellcheck disable=SC2086 # the words are the arguments
    "$tool" $command --compatible "$name" >out 2>err || status=$?
    [ "$status" = 2 ] && grep -q '^upgrader-tool: --compatible: a product name of 1 to 63 bytes without control characters' err ||
      fail "$what, $command: status $status, $(cat err)"
  done
done <<'CASES'
a line end|lab\nother
a line end at the end|lab\n
a carriage return|lab\r
a tab|l\tb
an escape|lab\033[2J
a delete|lab\177
empty|
64 bytes|0000000000000000000000000000000000000000000000000000000000000000
CASES
[ ! -e x ] || fail "a refused product name wrote an output"
"$tool" image sign --key one.key --compatible "$name63" -o long.img plain.img &&
  "$tool" image verify --key one.pem --compatible "$name63" long.img >/dev/null ||
  fail "a 63-byte product name"
"$tool" image sign --key one.key --compatible "gr$(printf '\303\274')n" -o utf8.img plain.img &&
  "$tool" image verify --key one.pem --compatible "gr$(printf '\303\274')n" utf8.img >/dev/null ||
  fail "a UTF-8 product name"

# ---- the security version: a version 2 block, and verify --floor ----------------------------

"$tool" image sign --key one.key --compatible lab --security-version 7 -o sv7.img plain.img ||
  fail "sign --security-version"
# The block: magic, version 2, Ed25519, its size 188, len 2036, ..., the security version at
# 120, then the signature over the 124 bytes before it.
[ "$(stat -c %s sv7.img)" = $((2048 + 188)) ] || fail "version 2 image of $(stat -c %s sv7.img) bytes"
[ "$(hex sv7.img 2048 16)" = 5550534202000100bc000000f4070000 ] || fail "version 2 fields: $(hex sv7.img 2048 16)"
cmp -s <(head -c 2168 sv7.img | tail -c 120 | tail -c +17) <(tail -c +17 message.expected) ||
  fail "the version 2 block's key id, name and digest differ from version 1's"
[ "$(hex sv7.img 2168 4)" = 07000000 ] || fail "security version field: $(hex sv7.img 2168 4)"
head -c 2172 sv7.img | tail -c 124 >message2.expected
tail -c 64 sv7.img >signature2
openssl pkeyutl -verify -pubin -inkey one.pem -rawin -in message2.expected -sigfile signature2 >/dev/null ||
  fail "openssl does not verify the version 2 block's signature"
"$tool" image sign --print-message --pubkey one.pem --compatible lab --security-version 7 -o message2 plain.img &&
  cmp -s message2 message2.expected || fail "--print-message --security-version is not the block's message"
openssl pkeyutl -sign -rawin -inkey one.key -in message2 -out elsewhere2.sig &&
  "$tool" image sign --signature elsewhere2.sig --pubkey one.pem --compatible lab --security-version 7 -o attached2.img plain.img &&
  cmp -s attached2.img sv7.img || fail "the attached version 2 signature does not give the signed image"
create --sign one.key --compatible lab --security-version 7 -o created2.img &&
  cmp -s created2.img sv7.img || fail "create --sign --security-version differs from sign"
"$tool" image sign --key one.key --compatible lab -o back-to-v1.img sv7.img &&
  cmp -s back-to-v1.img signed.img || fail "signing a version 2 image without --security-version"
"$tool" image sign --key one.key --security-version 4294967295 -o highest.img plain.img &&
  [ "$(hex highest.img 2168 4)" = ffffffff ] || fail "the highest security version"
# inspect shows it, and says a version 1 block has none.
"$tool" image inspect sv7.img >out && grep -qx '  security  7' out &&
  grep -q '^signature   offset 2048, 188 bytes, version 2, algorithm 1 (ed25519): sound' out ||
  fail "inspect of a version 2 block: $(cat out)"
"$tool" image inspect signed.img >out &&
  grep -qx '  security  0 (a version 1 block carries no security version)' out ||
  fail "inspect of a version 1 block: $(cat out)"
"$tool" image inspect --json sv7.img >out && grep -q '"security_version": 7' out &&
  grep -q '"version": 2' out || fail "inspect --json of a version 2 block"
# A dump of "firmware": the version 2 block, then the writer's padding.
{ cat sv7.img; head -c 3000 /dev/zero; } >sv7.dump
"$tool" image verify --key one.pem --floor 7 sv7.dump >out &&
  grep -qF 'security version 7 (floor 7), then 3000 bytes of padding behind the 188-byte block' out ||
  fail "verify of a version 2 dump: $(cat out)"
# A version 1 dump: behind len, inspect's count, is the block's 184 bytes and the padding.
{ cat signed.img; head -c 1000 /dev/zero; head -c 2000 /dev/zero | tr '\0' '\377'; } >signed.dump
"$tool" image inspect signed.dump >out && grep -qx 'behind len  3184 bytes' out &&
  grep -qF 'then      3000 bytes of padding' out || fail "inspect of a version 1 dump: $(cat out)"
"$tool" image verify signed.dump >out &&
  grep -qF 'not checked (no --key), then 3000 bytes of padding behind the 184-byte block' out ||
  fail "verify of a version 1 dump: $(cat out)"
# verify --floor as the device: at the floor (a reinstall) and above it passes, below is refused;
# a version 1 block is security version 0.
"$tool" image verify --key one.pem --compatible lab --floor 7 sv7.img >out &&
  grep -qF "signed by key $one_id (one.pem) for 'lab', security version 7 (floor 7)" out ||
  fail "verify --floor at the floor: $(cat out)"
"$tool" image verify --key one.pem --floor 0 signed.img >out && grep -qF 'security version 0 (floor 0)' out ||
  fail "verify --floor 0 of a version 1 block: $(cat out)"
"$tool" image verify --key one.pem signed.img >out && grep -qF ', security version 0' out ||
  fail "verify without --floor shows the security version: $(cat out)"
cp sv7.img sv7-cut.img && truncate -s -1 sv7-cut.img
{ cat signed.img | head -c 2052; printf '\x09\x00'; tail -c +2055 signed.img; } >v9.img
while IFS='|' read -r what pattern args; do
  # shellcheck disable=SC2086 # the words are the arguments
  expect_refused "$what" "$pattern" "$tool" $args
done <<'CASES'
verify below the floor|^upgrader-tool: sv7.img: offset 2048: image security version 7 is below the floor 8$|image verify --key one.pem --floor 8 sv7.img
verify of a version 1 block over a floor|^upgrader-tool: signed.img: offset 2048: image security version 0 is below the floor 1$|image verify --key one.pem --floor 1 signed.img
verify of a version 2 block cut|^upgrader-tool: sv7-cut.img: offset 2048: signature block cut short: 187 of 188 bytes$|image verify --key one.pem sv7-cut.img
verify of an unknown version|^upgrader-tool: v9.img: offset 2048: signature block malformed: version 9$|image verify --key one.pem v9.img
CASES
"$tool" image inspect v9.img >out; grep -qx 'signature   offset 2048: version 9, a layout no upgrader reads' out ||
  fail "inspect of an unknown version: $(cat out)"
# A security version or floor is decimal digits for a number below 2^32 (status 2, nothing written).
for value in -1 +5 0x5 010x '' ' 5' 4294967296 99999999999999999999; do
  for command in "image sign --key one.key -o x plain.img --security-version" \
    "image create --sign one.key -o x --security-version" "image verify --key one.pem signed.img --floor"; do
    status=0
    # shellcheck disable=SC2086 # the words are the arguments
    "$tool" $command "$value" >out 2>err || status=$?
    [ "$status" = 2 ] && grep -q "^upgrader-tool: --[a-z-]*: '$value' is not a decimal number from 0 to 4294967295" err ||
      fail "'$value', $command: status $status, $(cat err)"
  done
done
for args in "image create --security-version 5 -o x" "image verify --floor 5 signed.img"; do
  status=0
  # shellcheck disable=SC2086 # the words are the arguments
  "$tool" $args >out 2>err || status=$?
  [ "$status" = 2 ] && grep -q 'goes with --' err || fail "$args: status $status, $(cat err)"
done
[ ! -e x ] || fail "a refused security version wrote an output"

# ---- nv decode / encode -----------------------------------------------------------------

cat >listing <<'LISTING'
# a comment, then a blank line

550 4 0a0b0c0d
50000 0
24972 3 ffeedd
141 2 -
end
LISTING
"$tool" nv encode listing -o stream || fail "nv encode"
# the marker (tag 2, id 65535, length "NVTR"), the records, the end record, the trailer: magic,
# length up to and including the end record, crc32 from 0 of those bytes
expect_hex stream 02ffff4e565452012602040000000a0b0c0d0150c300000000018c6103000000ffeedd028d000200000000`
  `4e5654522b000000e155ee33 "encoded stream"
"$tool" nv encode <listing >stream-stdout && cmp -s stream stream-stdout || fail "encode to stdout"
"$tool" nv encode --no-trailer listing -o old-stream || fail "nv encode --no-trailer"
expect_hex old-stream 012602040000000a0b0c0d0150c300000000018c6103000000ffeedd028d000200000000 \
  "encoded stream without trailer"

# decode stops at the end record, whatever follows it (the erased rest of fota)
{ cat stream; printf '\001\377\377\377'; } >dump
"$tool" nv decode dump >decoded || fail "nv decode"
printf '550 4 0a0b0c0d\n50000 0\n24972 3 ffeedd\n141 2 -\nend\ntrailer: checked\n' >want
cmp -s decoded want || fail "decoded listing: $(cat decoded)"
"$tool" nv decode <stream >decoded-stdin && cmp -s decoded-stdin want || fail "decode from stdin"
"$tool" nv encode decoded -o again && cmp -s stream again || fail "a decoded listing encodes back"
"$tool" nv decode old-stream >decoded-old || fail "decode of a stream without trailer"
[ "$(tail -n 1 decoded-old)" = "trailer: missing" ] || fail "old stream: $(cat decoded-old)"
printf '\000' | "$tool" nv decode >only-end && [ "$(cat only-end)" = "$(printf 'end\ntrailer: missing')" ] ||
  fail "the single end byte of an old backup that found no item"
# a marked stream whose trailer does not match: listed, then refused
size=$(stat -c %s stream)
cp stream crc-wrong && patch crc-wrong $((size - 1)) 00
cp stream length-wrong && patch length-wrong $((size - 8)) 2a
cp stream magic-wrong && patch magic-wrong $((size - 12)) 00
head -c $((size - 1)) stream >trailer-cut
cp stream stray-zero && patch stray-zero 7 00
while IFS='|' read -r file pattern; do
  expect_refused "trailer of $file" "^upgrader-tool: $file: trailer wrong \\($pattern\\)\$" "$tool" nv decode $file
  grep -qx "trailer: wrong ($pattern)" out || fail "listing of $file: $(cat out)"
done <<'CASES'
crc-wrong|crc 0x00EE55E1, the stream's is 0x33EE55E1
length-wrong|length 42, the stream has 43 bytes
magic-wrong|magic 0x52545600, not 0x5254564E
trailer-cut|11 of its 12 bytes after the end record
stray-zero|magic 0x00040226, not 0x5254564E
CASES

# streams that stop making sense, and where
printf 'tag 7\n' | "$tool" nv encode --no-trailer -o bad-tag && expect_hex bad-tag 07 "raw tag"
expect_refused "bad tag" '^upgrader-tool: bad-tag: offset 0: bad tag 7$' "$tool" nv decode bad-tag
printf '\377\377' >erased
expect_refused "erased fota" '^upgrader-tool: erased: offset 0: bad tag 255 \(erased flash\)$' \
  "$tool" nv decode erased
while IFS='|' read -r bytes pattern; do
  printf "$bytes" >case.bin
  expect_refused "decode of $bytes" "^upgrader-tool: case.bin: $pattern\$" "$tool" nv decode case.bin
done <<'CASES'
\001\046\002\001\000\000\000\012\002\001|offset 8: record cut short: 2 of its 7 header bytes
\001\046\002\004\000\000\000\012|offset 7: item 550: value cut short: 1 of its 4 bytes
\002\046\002\004\000\000\000|offset 7: no end record in 7 bytes
CASES
printf '\000\000' | "$tool" nv decode >/dev/null || fail "bytes behind the end tag refused"
printf '550 4097 %s\nend\n' "$(head -c 4097 /dev/zero | od -An -v -tx1 | tr -d ' \n')" |
  "$tool" nv encode --no-trailer -o long-value
"$tool" nv decode long-value >/dev/null || fail "a long value refused without --page-size"
expect_refused "a value over 2 x page size" '^upgrader-tool: long-value: offset 3: item 550: value length 4097 is over 4096$' \
  "$tool" nv decode --page-size 2048 long-value
# the listing printed before the fault stays on standard output
"$tool" nv decode --page-size 2048 <(cat stream long-value) >partial 2>/dev/null
[ "$(head -n 4 partial)" = "$(head -n 4 want)" ] || fail "records before a fault: $(cat partial)"
# a listing that decode would not read to its end is not encoded (raw tag lines are)
while IFS='|' read -r listing reason; do
  expect_refused "encode of '$listing'" "^upgrader-tool: standard input: $reason\$" \
    sh -c "printf '$listing' | '$tool' nv encode -o x"
  [ ! -e x ] || fail "encode of '$listing' wrote x"
done <<'CASES'
550 1 aa\n|no 'end' line: the stream would have no end record, which decode refuses \(a 'tag N' line makes a raw stream\)
550 1 aa\nend\n551 1 bb\n|line 3: '551 1 bb' after the 'end' of line 2: decode reads nothing behind the end record \(a 'tag N' line makes a raw stream\)
end\nend\n|line 2: 'end' after the 'end' of line 1: decode reads nothing behind the end record \(a 'tag N' line makes a raw stream\)
CASES
while IFS='|' read -r bad reason; do
  expect_refused "encode of '$bad'" "^upgrader-tool: standard input: line 2: cannot encode '$bad': $reason\$" \
    sh -c "printf '# first\n%s\n' '$bad' | '$tool' nv encode -o x"
done <<'CASES'
550 2 0a|the value has 2 hex digits, length 2 takes 4
550 1 zz|the value holds a character that is not a hex digit
70000 0|the id is not a number from 0 to 65535
550|a record is ID LEN HEX or ID LEN -
tag 256|'tag' takes one number from 0 to 255
550 1 0a extra|a record is ID LEN HEX or ID LEN -
-1 0|the id is not a number from 0 to 65535
550 x|the length is not a number from 0 to 4294967295
end 1|nothing may follow 'end'
CASES

# ---- picture render: inputs that are not pictures ---------------------------------------

{ printf '\000\004\200\000\200\000'; head -c 8192 /dev/zero; } >picture.raw
"$tool" picture render picture.raw -o picture.png || fail "render of an lcd_picture"
[ "$(hex picture.png 0 8)" = 89504e470d0a1a0a ] || fail "not a PNG file"
{ printf '\000\010\200\000\200\000'; head -c 8192 /dev/zero; } >eight.raw
head -c 8000 picture.raw >short.raw
printf 'P5\n128 128\n255\n' >short.pgm
printf 'P5\n128\n' >header.pgm
printf 'P5 2 1 15\n\001\020' >over.pgm
while IFS='|' read -r file pattern; do
  expect_refused "render $file" "^upgrader-tool: $file: $pattern\$" "$tool" picture render "$file" -o x.png
  [ ! -e x.png ] || fail "render $file left x.png"
done <<'CASES'
eight.raw|offset 1: 8 bits per pixel, not 4
short.raw|offset 8000: 128 x 128 pixels take 8198 bytes, the file has 8000
short.pgm|offset 15: 128 x 128 pixels take 16384 bytes behind the header, the file has 0
header.pgm|offset 7: no height in the PGM header
over.pgm|offset 11: grey value 16 over the maximum 15
CASES

"$tool" picture render -o x.png >/dev/null 2>&1
[ $? = 2 ] || fail "render without FILE or --builtin: not status 2"
"$tool" picture render picture.raw --builtin 100 -o x.png >/dev/null 2>&1
[ $? = 2 ] || fail "render of FILE and --builtin: not status 2"

# ---- command line -----------------------------------------------------------------------

for words in "" "image" "image create" "nv" "nv decode" "nv encode" "picture" "picture render" \
  "image inspect" "image verify" "image extract"; do
  # shellcheck disable=SC2086 # the words are the subcommand
  "$tool" $words --help >help || fail "--help of '$words'"
  grep -q '^Usage:' help || fail "no usage in --help of '$words'"
done
# every command-line error is one of the tool's own lines
while IFS='|' read -r words what; do
  status=0
  # shellcheck disable=SC2086 # the words are the command line
  "$tool" $words >/dev/null 2>err || status=$?
  [ "$status" = 2 ] || fail "$what: status $status, want 2"
  grep -qv '^upgrader-tool: ' err && fail "$what: an error line without the prefix: $(cat err)"
  [ -s err ] || fail "$what: no message"
done <<'CASES'
image frobnicate|an unknown subcommand
image create|create without -o
image|image without a subcommand
image verify --page-size 7 x|a page size out of range
image extract x.img 0|extract without -o or -C
image verify --mounts m x.img|--mounts without --device
CASES
# an unknown subcommand is named, with those there are
while IFS='|' read -r words message; do
  status=0
  # shellcheck disable=SC2086 # the words are the command line
  "$tool" $words >/dev/null 2>err || status=$?
  [ "$status" = 2 ] && grep -qxF "upgrader-tool: $message (see --help)" err ||
    fail "$words: status $status, $(cat err)"
done <<'CASES'
image creat x|image: unknown subcommand 'creat': the subcommands are create, inspect, verify, extract, sign
imag create|unknown subcommand 'imag': the subcommands are image, nv, picture
nv dekode f|nv: unknown subcommand 'dekode': the subcommands are decode, encode
picture rendr|picture: unknown subcommand 'rendr': the subcommands are render
CASES
# an unknown option is named alone (not the words around it), with the nearest option of its
# command when one is near: at most two edits, a swap of neighbours one
while IFS='|' read -r words message; do
  status=0
  # shellcheck disable=SC2086 # the words are the command line
  "$tool" $words >/dev/null 2>err || status=$?
  [ "$status" = 2 ] && [ "$(cat err)" = "upgrader-tool: $message" ] ||
    fail "$words: status $status, $(cat err)"
done <<'CASES'
image verify --kye one.pem image.bin|unknown option '--kye' (did you mean '--key'?)
image sign --kye one.key image.bin|unknown option '--kye' (did you mean '--key'?)
image sign --key one.key --compatable lab plain.img|unknown option '--compatable' (did you mean '--compatible'?)
image create -o x --test-sise 5|unknown option '--test-sise' (did you mean '--test-size'?)
image verify --key=one.pem --flor=3 x.img|unknown option '--flor' (did you mean '--floor'?)
image sign --pasin pass:x --key one.key plain.img|unknown option '--pasin' (did you mean '--passin'?)
nv decode --jsn x|unknown option '--jsn' (did you mean '--json'?)
picture render --scael 2 x|unknown option '--scael' (did you mean '--scale'?)
image inspect --frobnicate x|unknown option '--frobnicate' (see --help)
image verify -x a.img|unknown option '-x' (see --help)
--verison|unknown option '--verison' (did you mean '--version'?)
image --hlep|unknown option '--hlep' (did you mean '--help'?)
CASES
[ ! -e x ] || fail "a command line with an unknown option wrote x"

# ---- maxrss -------------------------------------------------------------------------------

out=$(printf 'through\n' | "$maxrss" cat 2>rss)
[ "$out" = through ] || fail "maxrss did not pass standard input through: $out"
grep -Eqx 'maxrss [0-9]+ KiB' rss || fail "maxrss report: $(cat rss)"
"$maxrss" sh -c 'exit 3' 2>/dev/null
[ $? -eq 3 ] || fail "maxrss did not keep the exit status"
"$maxrss" sh -c 'kill -TERM $$' 2>/dev/null
[ $? -eq 143 ] || fail "maxrss did not report the signal"
# a child that touches 32 MiB reports at least that
"$maxrss" dd if=/dev/zero of=/dev/null bs=32M count=1 status=none 2>rss32
kib=$(sed -n 's/^maxrss \([0-9]*\) KiB$/\1/p' rss32)
[ "${kib:-0}" -ge 32768 ] || fail "maxrss of a 32 MiB child: ${kib:-none}"
"$maxrss" /nonexistent/command 2>/dev/null
[ $? -eq 127 ] || fail "maxrss of a missing command"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "tools: all checks passed"
