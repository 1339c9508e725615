# The restore of a damaged NV backup writes nothing. The modem holds 1126
# items (the table's 1122 ids and the four companions of the long items) of
# 200 to 700 bytes, so "backup" writes a stream of five erase blocks of
# "fota". Then, each time over a modem whose every item was changed since:
#   grave  one page of fota block 1 unreadable (nandsim gravepages; the
#          writer's read-back is its one good read), a device of its own
#   older  block 1 replaced by block 1 of an older backup (same items and
#          lengths, other values)
#   erased block 1 erased after the backup
#   mixed  records of an older backup without marker, then from a record
#          boundary on those of the newer backup, its end record and its
#          trailer (a first block given up and left unmarked)
# each ends with 0, shows gImage_failed, logs why, and the modem's journal
# holds no write: its dump is the changed one, item for item. A clean
# restore and the same records as an older device wrote them (no marker, no
# trailer: upgrader-tool nv encode --no-trailer) bring back exactly what
# "backup" saw, with gImage_100.
# On a device of its own, fota block 1 is bad from the factory and holds
# junk that fails its ECC (nandsim badblocks, a grave page written there
# past the bad-block table), and a page of the stream's second block reads
# well twice (the writer's read-back and one more) and then never again
# (gravepages=P:2): the first restore reads the stream once, never the bad
# block, and brings every item back; the second meets the page gone bad
# and writes nothing.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools
host_pictures
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}

# fota starts at chip block 512. Block 1 bad with junk in its page 5; a
# page of block 2 (the stream's second block, block 1 being passed over).
junk_page=$(((512 + 1) * BLOCK / PAGE + 5))
grave_page=$(((512 + 2) * BLOCK / PAGE + 10))

# items SEED: an item file for qmi-modem load: every id of the table and the
# companions of the long items, the lengths the same for every seed (200 to
# 700 bytes, most of them long; both parts of a long item alike), the bytes
# the seed's own.
items() {
    nvids | sort -un | awk -v seed="$1" '
    function line(id, n,   s, j) {
        s = ""
        for (j = 0; j < n; j++)
            s = s sprintf("%02x", int(rand() * 256))
        print id, s
    }
    { id[NR] = $1 }
    END {
        srand(1)
        for (i = 1; i <= NR; i++)
            n[i] = 200 + int(500 * sqrt(rand()))
        srand(seed)
        for (i = 1; i <= NR; i++) {
            line(id[i], n[i])
            if (id[i] >= 24972 && id[i] <= 24975)
                line(id[i] + 30000, n[i])
        }
    }' | sort -n
}
items 1 >current.items
items 2 >older.items
items 3 >changed.items
[ "$(wc -l <current.items)" = 1126 ] || fail "not 1126 items: $(wc -l <current.items)"

restore_prelude() {
    guest_prelude
    cat <<'GUEST'
# restore NAME: "restore" over the changed modem; its journal and dump after.
restore() {
    qmi-modem clear
    qmi-modem load /tmp/changed.items
    step $1 upgrader restore
    qmi-modem journal >/tmp/out/$1.journal
    qmi-modem dump >/tmp/out/$1.dump
}
GUEST
}

{
    restore_prelude
    cat <<GUEST
qmi-modem serve --daemon
qmi-modem load /tmp/older.items
step older-backup upgrader backup
nanddump --bb=skipbad -s $BLOCK -l $BLOCK -f /tmp/older.block1 /dev/mtd2 2>/dev/null
qmi-modem load /tmp/current.items
step backup upgrader backup
qmi-modem dump >/tmp/out/backup.dump
qmi-modem load /tmp/changed.items
qmi-modem dump >/tmp/out/changed.dump
nanddump --bb=skipbad -l $((6 * BLOCK)) -f /tmp/out/fota.dump /dev/mtd2 2>/dev/null
restore clean
flash_erase -q /dev/mtd2 $BLOCK 1
nandwrite -q -p -s $BLOCK /dev/mtd2 /tmp/older.block1
restore older
flash_erase -q /dev/mtd2 $BLOCK 1
restore erased
flash_erase -q /dev/mtd2 0 0
nandwrite -q -p /dev/mtd2 /tmp/old.stream
restore old-format
flash_erase -q /dev/mtd2 0 0
nandwrite -q -p /dev/mtd2 /tmp/mixed.stream
restore mixed
qmi-modem stop
GUEST
} >check.sh
lab_files=(--file current.items:/tmp/current.items --file older.items:/tmp/older.items
    --file changed.items:/tmp/changed.items)
# The backup's listing, on the host from the items alone (the backup writes
# them in table order), and its records as an older device wrote them.
expected_listing current.items >expected.listing
"$TOOL" nv encode --no-trailer expected.listing >old.stream
# The mixed stream: the older backup's records before the first record that
# the newer one has in block 1, then the newer one's bytes from that record
# on. The older part has no marker; its records are as long as the newer
# ones.
first_in_1=$(awk -v block=$BLOCK 'BEGIN { at = 7 } at >= block { print at; exit } { at += 7 + ($3 == "-" ? 0 : $2) }' expected.listing)
expected_listing older.items |
    awk -v stop="$first_in_1" 'BEGIN { at = 7 } at < stop { at += 7 + ($3 == "-" ? 0 : $2); print }' \
        >older-part.listing
echo end >>older-part.listing
"$TOOL" nv encode --no-trailer older-part.listing | head -c -1 >mixed.stream
"$TOOL" nv encode expected.listing | tail -c +$((first_in_1 + 1)) >>mixed.stream
lab_check "${lab_files[@]}" --file old.stream:/tmp/old.stream --file mixed.stream:/tmp/mixed.stream \
    --fetch /tmp/oled:frames

expect_step older-backup 0 ''
expect_step backup 0 ''
"$TOOL" nv decode --page-size $PAGE out/fota.dump >fota.listing || fail "the backup's stream does not decode"
expect_same expected.listing fota.listing "the backup's stream"
expected_listing out/backup.dump | cmp -s - fota.listing || fail "the stream is not what the modem held"
# Where the stream ends: 7 bytes of marker, the records, the end record, the
# trailer.
length=$(awk '$1 == "end" { print at + 1; exit } { at += 7 + ($3 == "-" ? 0 : $2) } BEGIN { at = 7 }' fota.listing)
blocks=$(((length + 12 + BLOCK - 1) / BLOCK))
[ "$blocks" = 5 ] || fail "the stream takes $blocks erase blocks, not 5"
! cmp -s out/backup.dump out/changed.dump || fail "the modem did not change"

# The first record in block 1 (an erased block 1 shows its tag as 255), as
# the host laid it out.
[ "$first_in_1" = "$(awk -v block=$BLOCK 'BEGIN { at = 7 } at >= block { print at; exit } { at += 7 + ($3 == "-" ? 0 : $2) }' fota.listing)" ] ||
    fail "the stream's first record in block 1 is not at $first_in_1"
# The checksum the trailer holds, as the device wrote it.
trailer_crc=$(od -An -tx4 -j $((length + 8)) -N 4 out/fota.dump | tr -d ' ')

refused() { # NAME LINE-PATTERN
    expect_step $1 0 ''
    expect_same out/changed.dump out/$1.dump "the modem after the restore $1"
    ! grep -q '^set ' out/$1.journal || fail "the restore $1 wrote to the modem: $(grep -m 3 '^set ' out/$1.journal)"
    [ "$(wc -l <out/$1.uplog)" = 4 ] || fail "the log of restore $1: $(cat out/$1.uplog)"
    [ "$(sed -n 1p out/$1.uplog)" = "Upgrader enter 201412121111" ] &&
        [ "$(sed -n 3,4p out/$1.uplog)" = "$(printf 'restore nv end\nQmi client release successful ')" ] ||
        fail "the log of restore $1: $(cat out/$1.uplog)"
    sed -n 2p out/$1.uplog | grep -Eqx "$2" || fail "restore $1 logged $(sed -n 2p out/$1.uplog), not /$2/"
}
restored() { # NAME
    expect_step $1 0 ''
    expect_same out/backup.dump out/$1.dump "the modem after the restore $1"
    expected_restore_log fota.listing >expected.restore
    expect_same expected.restore out/$1.uplog "the log of the restore $1"
}

restored clean
refused older "nv backup damaged: checksum [0-9a-f]{8}, the trailer says $trailer_crc"
! grep -q "checksum $trailer_crc" out/older.uplog || fail "the older block left the checksum alone"
refused erased "nv backup damaged: unknown tag 255 at byte $first_in_1"
restored old-format
# The end record of the mixed stream: 7 bytes fewer before it (no marker).
refused mixed "nv backup damaged: a trailer after the end record at byte $((length - 8)) of a stream without marker"
[ "$(ls frames)" = "$(printf 'frame-%04d.pgm\n' 1 2 3 4 5)" ] || fail "not five frames: $(ls frames)"
for pair in 1:gImage_100 2:gImage_failed 3:gImage_failed 4:gImage_100 5:gImage_failed; do
    cmp -s ${pair#*:}.pgm frames/frame-000${pair%%:*}.pgm || fail "frame ${pair%%:*} is not ${pair#*:}"
done

# The bad block with junk and the page that reads well twice, on a device of
# their own.
head -c $BLOCK /dev/urandom >junk
{
    restore_prelude
    cat <<GUEST
qmi-modem serve --daemon
nandwrite -q -N -p -s $BLOCK /dev/mtd2 /tmp/junk
cat /sys/class/mtd/mtd2/bad_blocks >/tmp/out/bad_blocks
nanddump --bb=dumpbad -s $BLOCK -l $BLOCK -f /tmp/out/junk.dump /dev/mtd2 2>/tmp/out/junkdump.stderr
qmi-modem load /tmp/current.items
step backup upgrader backup
qmi-modem dump >/tmp/out/backup.dump
qmi-modem load /tmp/changed.items
qmi-modem dump >/tmp/out/changed.dump
restore junk
restore grave
qmi-modem stop
GUEST
} >check.sh
lab_check --nand badblocks=513 --nand gravepages=$junk_page:0,$grave_page:2 "${lab_files[@]}" \
    --file junk:/tmp/junk --fetch /tmp/oled:frames
expect_bytes out/bad_blocks '1\n'
cmp -s junk out/junk.dump && fail "the junk in the bad block reads back sound"
grep -q 'ECC' out/junkdump.stderr || fail "nanddump reports no ECC error in the bad block: $(cat out/junkdump.stderr)"
expect_step backup 0 ''
restored junk
expect_bytes out/junk.stderr "mtd: MEMGETBADBLOCK returned 1 at 0x$(printf '%08x' $BLOCK) (errno=0)\n"
refused grave "nv backup damaged: a block of it cannot be read"
grep -Eq "^mtd: ECC errors \([0-9]+ soft, [1-9][0-9]* hard\) at 0x$(printf '%08x' $((2 * BLOCK)))\$" out/grave.stderr ||
    fail "the restore did not report the grave page: $(cat out/grave.stderr)"
[ "$(ls frames)" = "$(printf 'frame-%04d.pgm\n' 1 2)" ] && cmp -s gImage_100.pgm frames/frame-0001.pgm &&
    cmp -s gImage_failed.pgm frames/frame-0002.pgm ||
    fail "the restores over the bad block and the grave page did not show gImage_100, then gImage_failed"
report "stream of $length bytes in $blocks blocks; the first record of block 1 at byte $first_in_1"
