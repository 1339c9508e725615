# nandsim's initial bad blocks show in the kernel's bad-block queries as
# mtd-utils see them, also for the first block of a partition, and
# nandwrite/nanddump skip them.
. "$(dirname "$0")/../lib.sh"

# Three blocks of data, each filled with its own byte.
for c in a b c; do head -c 131072 /dev/zero | tr '\0' "$c"; done >data

cat >check.sh <<'GUEST'
mkdir -p /tmp/out
mtdinfo -M /dev/mtd1 >/tmp/out/firmware.map
mtdinfo -M /dev/mtd2 >/tmp/out/fota.map
nanddump --bb=dumpbad -l 0x80000 -f /dev/null /dev/mtd1 2>/tmp/out/firmware.dump
nandwrite -p /dev/mtd1 /tmp/data >/tmp/out/nandwrite 2>&1
nanddump --bb=skipbad -l 0x60000 -f /tmp/out/readback /dev/mtd1 2>/dev/null
nanddump --bb=dumpbad -s 0x40000 -l 0x20000 -f /tmp/out/bad /dev/mtd1 2>/dev/null
GUEST
lab_check --nand badblocks=2,512 --file data:/tmp/data
expect_line out/firmware.map '   0: 00000000           1: 00020000           2: 00040000    BAD    3: 00060000        '
# Block 512 of the device is the first block of "fota".
grep -q '^ *0: 00000000    BAD' out/fota.map || fail "the first block of fota is not bad"
[ "$(grep -c BAD out/firmware.map)" = 1 ] || fail "firmware has more than one bad block"
expect_line out/firmware.dump 'Number of bad blocks: 1'
expect_line out/nandwrite 'Bad block at 40000, 1 block(s) will be skipped'
cmp -s data out/readback || fail "nanddump does not read back what nandwrite wrote around the bad block"
# The bad block itself was not written.
[ -z "$(tr -d '\377' <out/bad | head -c 1)" ] || fail "the bad block holds data"

# Without badblocks there are none.
lab_run -- 'mtdinfo -M /dev/mtd1' >map
! grep -q BAD map || fail "a bad block without badblocks="
