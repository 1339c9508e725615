# Faults that grow while the device is in use, on one device, with nandsim's
# knobs (chip block B is chip page 64 B; every knob is permanent once its
# count is used up, so a second attempt never succeeds on nandsim):
#
#   weakpages=1310:0     firmware block 20, page 30: every program fails
#   weakpages=1925:1     firmware block 30, page 5: programmed once, then fails
#   weakblocks=10:1      firmware block 10: erased once, then every erase fails
#   weakblocks=544:1     the first block of "scrub": the same
#   gravepages=2570:2    firmware block 40, page 10: read twice, then every
#                        read returns other data with uncorrectable ECC errors
#   gravepages=32771:1   the first block of "fota", page 3: read once, then so
#   bitflips=1           one bit flipped in about one page read of 1000,
#                        within the ECC's strength (1 bit per 256 bytes)
#
# The first upgrade (image A) gives block 20 up after ten attempts, tries it
# as often again when block 21 took its data, marks it bad (on standard
# error, and in the upgrade log once "firmware" is closed) and writes on
# behind it. Reading "firmware" then meets the grave page:
# the partition reader leaves that block out ("mtd: ECC errors"), so
# "uncompress" refuses the image on its checksum and unpacks nothing, and
# "restore" meets the grave page in "fota" and writes nothing to the modem.
# The second upgrade (image B, over the set cookie) marks the first block of
# "scrub" while clearing the cookie, then firmware 10 and 30; firmware 40
# is the third block of that write to mark, past the writer's bound of two:
# it is left unmarked, and the flashing ends with 255 and says so. The
# third (B again, over the clear cookie) passes over the three marked,
# marks firmware 40 and the first block of "fota"; nanddump --bb=skipbad,
# the partition reader, "uncompress" and "restore" then find everything
# whole. Every diagnostic of the flash layer but the successful block
# writes is checked line by line.
# The bit flips change no byte; their number is printed.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools
host_pictures
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}

# shellcheck disable=SC2054 # a knob's values are separated by commas
knobs=(weakpages=1310:0,1925:1 weakblocks=10:1,544:1 gravepages=2570:2,32771:1 bitflips=1)
size=$((6 * 1024 * 1024)) # 48 blocks: over firmware blocks 0 to 48
for part in a b; do
    mkdir -p src/$part/app
    printf 'release %s\n' $part >src/$part/app/version
    head -c 5000 /dev/urandom >src/$part/app/blob
done
"$TOOL" image create --test-size $size --test-seed 71 -o A.bin system:compressed:src/a
"$TOOL" image create --test-size $size --test-seed 72 -o B.bin system:compressed,clear:src/b
{
    guest_prelude
    cat <<GUEST
dump() { nanddump --bb=skipbad -l \$2 -f /tmp/out/\$1 /dev/\$3 2>/tmp/out/\$1.err; }
bad() { echo \$(cat /sys/class/mtd/mtd1/bad_blocks /sys/class/mtd/mtd2/bad_blocks /sys/class/mtd/mtd3/bad_blocks); }
restore() { # NAME
    step \$1 upgrader restore
    cp \$(ls /tmp/oled/frame-*.pgm | tail -n 1) /tmp/out/\$1.frame
    qmi-modem dump >/tmp/out/\$1.modem
}
qmi-modem serve --daemon
qmi-modem dump >/tmp/out/modem.dump

step flash1 'upgrader </tmp/A.bin'
bad >/tmp/out/bad1
dump firmware1 $size mtd1
step read1 "flash-driver read firmware $((size - BLOCK)) >/tmp/out/read1.data"
step uncompress1 upgrader uncompress
ls -A /mnt/system >/tmp/out/system1
qmi-modem set 550 00
restore restore1

step flash2 'upgrader </tmp/B.bin'
bad >/tmp/out/bad2
step flash3 'upgrader </tmp/B.bin'
bad >/tmp/out/bad3
dump firmware2 $size mtd1
dump fota2 $BLOCK mtd2
dump scrub2 $BLOCK mtd3
step get2 upgrader get
for n in 1 2 3; do
    step read2-\$n "flash-driver read firmware $size | cmp - /tmp/B.bin"
done
step uncompress2 upgrader uncompress
cp -a /mnt/system /tmp/out/system2
qmi-modem set 550 01
restore restore2
qmi-modem stop
dmesg | grep -c 'flipping bit' >/tmp/out/flips
cat /sys/class/mtd/mtd0/corrected_bits /sys/class/mtd/mtd0/ecc_failures >/tmp/out/ecc
GUEST
} >check.sh
args=()
for knob in "${knobs[@]}"; do args+=(--nand "$knob"); done
lab_check "${args[@]}" --file A.bin:/tmp/A.bin --file B.bin:/tmp/B.bin

# failures NAME: NAME's diagnostics but the successful block writes, the text
# after a verification error left out (it is whatever errno last held).
failures() {
    grep -v '^mtd: successfully wrote block at ' "out/$1.stderr" |
        sed 's/^\(mtd: verification error at 0x[0-9a-f]*\) (.*)$/\1/'
}
# attempts OFFSET LINE...: ten attempts on the block that each printed LINE...
attempts() {
    local offset=$1 line
    shift
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        for line in "$@"; do printf "$line\n" "$offset"; done
    done
}
# gave_up OFFSET LINE...: the lines of a block given up after its attempts,
# tried as often again after the next block took its data, then marked bad.
gave_up() {
    attempts "$@"
    printf 'mtd: skipping write block at %s\n' "$1"
    attempts "$@"
    printf 'mtd: marked bad block at %s\n' "$1"
}
erase_failure='mtd: erase failure at %s (Input/output error)'
write_error='mtd: write error at %s (Input/output error)'
verification='mtd: verification error at %s'

# ---- The first upgrade: block 20 cannot be programmed. ----
expect_step flash1 0 ''
# Each mark is in the upgrade log too, where it happened.
expected_flash_log A.bin out/modem.dump |
    sed "s/^read and write finish\$/&\nmarked bad block at 0x00280000 of 'firmware'/" >expected.uplog
expect_same expected.uplog out/flash1.uplog "the log of the first upgrade"
gave_up 0x00280000 "$write_error" "$verification" >expected.failures
failures flash1 >got.failures
expect_same expected.failures got.failures "the first upgrade's diagnostics"
expect_bytes out/bad1 '1 0 0\n'
expect_image_at out/firmware1 A.bin

# The grave page: its block is left out, never handed on.
expect_step read1 0 ''
grep -q '^mtd: MEMGETBADBLOCK returned 1 at 0x00280000 (errno=0)$' out/read1.stderr ||
    fail "the reader did not pass over the marked block"
grep -Eq '^mtd: ECC errors \([0-9]+ soft, [1-9][0-9]* hard\) at 0x00500000$' out/read1.stderr ||
    fail "the reader did not report the grave page"
{ head -c $((39 * BLOCK)) A.bin; tail -c +$((40 * BLOCK + 1)) A.bin; } >A.without-39
cmp -s A.without-39 out/read1.data || fail "the reader handed on the grave block or lost another"
expect_step uncompress1 255 ''
grep -Eq '^crctmp [0-9A-F]+ not match crc [0-9A-F]+$' out/uncompress1.uplog ||
    fail "uncompress did not refuse the image on its checksum"
expect_bytes out/system1 ''
# "fota" shows the modem nothing: the stream's block cannot be read, and the
# restore's check refuses the stream before it writes anything.
expect_step restore1 0 ''
expect_bytes out/restore1.uplog \
    "${START}nv backup damaged: a block of it cannot be read\nrestore nv end\nQmi client release successful \n"
grep -Eq '^mtd: ECC errors \([0-9]+ soft, [1-9][0-9]* hard\) at 0x00000000$' out/restore1.stderr ||
    fail "the restore did not report the grave page of fota"
grep -v '^550 ' out/modem.dump >unchanged
grep -v '^550 ' out/restore1.modem >restore1.unchanged
expect_same unchanged restore1.unchanged "the modem after the failed restore"
expect_line out/restore1.modem '550 00'

# ---- The second upgrade: the faults grown since, one block too many. ----
expect_step flash2 255 ''
expected_failed_log B.bin 'Reset FOTA cookie.' "marked bad block at 0x00000000 of 'scrub'" \
    'Reset FOTA cookie done.' 'write len -1 not equal len 2048' \
    "marked bad block at 0x00140000 of 'firmware'" "marked bad block at 0x003c0000 of 'firmware'" \
    "block at 0x00500000 of 'firmware' not marked bad: this write marked 2 already" >expected.uplog
expect_same expected.uplog out/flash2.uplog "the log of the second upgrade"
{
    gave_up 0x00000000 "$erase_failure"                   # scrub, clearing the cookie
    echo 'mtd: MEMGETBADBLOCK returned 1 at 0x00000000 (errno=0)' # the clear read back
    gave_up 0x00140000 "$erase_failure"                   # firmware block 10
    echo 'mtd: not writing bad block at 0x00280000 (ret 1 errno 0)'
    gave_up 0x003c0000 "$write_error" "$verification"     # block 30
    attempts 0x00500000 "$verification"                   # block 40, the grave page
    echo 'mtd: skipping write block at 0x00500000'
    attempts 0x00500000 "$verification"
    echo 'mtd: block at 0x00500000 not marked bad: this write marked 2 already'
} >expected.failures
failures flash2 >got.failures
expect_same expected.failures got.failures "the second upgrade's diagnostics"
expect_bytes out/bad2 '3 0 1\n'

# ---- The third upgrade: the last of them marked. ----
expect_step flash3 0 ''
expected_flash_log B.bin out/restore1.modem |
    sed -e "s/^read and write finish\$/&\nmarked bad block at 0x00500000 of 'firmware'/" \
        -e "s/^backup nv end\$/marked bad block at 0x00000000 of 'fota'\n&/" >expected.uplog
expect_same expected.uplog out/flash3.uplog "the log of the third upgrade"
{
    echo 'mtd: MEMGETBADBLOCK returned 1 at 0x00000000 (errno=0)' # reading the cookie
    echo 'mtd: not writing bad block at 0x00140000 (ret 1 errno 0)'
    echo 'mtd: not writing bad block at 0x00280000 (ret 1 errno 0)'
    echo 'mtd: not writing bad block at 0x003c0000 (ret 1 errno 0)'
    gave_up 0x00500000 "$verification"                    # block 40, the grave page
    gave_up 0x00000000 "$verification"                    # fota, its grave page
    echo 'mtd: MEMGETBADBLOCK returned 1 at 0x00000000 (errno=0)' # setting the cookie
    echo 'mtd: not writing bad block at 0x00000000 (ret 1 errno 0)'
    echo 'mtd: MEMGETBADBLOCK returned 1 at 0x00000000 (errno=0)' # the cookie read back
} >expected.failures
failures flash3 >got.failures
expect_same expected.failures got.failures "the third upgrade's diagnostics"
expect_bytes out/bad3 '4 1 1\n'
expect_image_at out/firmware2 B.bin
expected_listing out/restore1.modem >expected.listing
"$TOOL" nv decode out/fota2 >fota.listing || fail "fota does not decode"
expect_same expected.listing fota.listing "the stream in fota"
head -c 4 out/scrub2 >cookie
expect_bytes cookie CSdd
expect_fill out/scrub2 4 $((BLOCK - 4)) 000
expect_step get2 0 '43536464\n'
for n in 1 2 3; do expect_step read2-$n 0 ''; done
expect_bytes out/uncompress2.status '0\n'
expect_line out/uncompress2.stdout app/version
diff -r src/b out/system2 >&2 || fail "uncompress did not unpack image B"
expect_step restore2 0 ''
expected_restore_log fota.listing >expected.restore
expect_same expected.restore out/restore2.uplog "the log of the restore"
expect_same out/restore1.modem out/restore2.modem "the modem after the restore"
cmp -s gImage_failed.pgm out/restore1.frame || fail "the failed restore did not show its picture"
cmp -s gImage_100.pgm out/restore2.frame || fail "the restore did not show its success picture"

read -r corrected failed <<<"$(tr '\n' ' ' <out/ecc)"
report "grown: $(cat out/flips) bits flipped by bitflips=1 (nandsim), $corrected bits corrected by the ECC" \
    "over the run, every byte read back as written; $failed ECC steps uncorrectable (the grave pages)"
