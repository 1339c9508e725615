# Initial bad blocks in every partition at once: the first block of
# "firmware", a run of three and one more further on; the first and the third
# block of "fota"; the first block of "scrub"; the first and a later block of
# "system" and one of "modem" (jffs2 under the kernel's care). The image's
# payloads lie across the run of three; the modem holds large items, so that
# the backup stream runs over three blocks of "fota", across its bad third
# block. A whole upgrade, "uncompress" (the payloads land in the jffs2 mounts),
# the "backup" command, "restore" (the modem gets every item back, the success
# picture shows), the cookie commands and a second upgrade over a set cookie
# all succeed, with exact logs and the flash layer's exact diagnostics, and
# nanddump --bb=skipbad reads back the image, the stream and the cookie byte
# for byte; the bad blocks are left as they were.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools
host_pictures
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}

# Chip blocks: "firmware" 0-511, "fota" 512-543, "scrub" 544-551, "system"
# 552-679, "modem" 680-807 (lab/chip.env).
firmware_bad='0 3 4 5 40'
fota_bad='0 2'
scrub_bad='0'
bad=badblocks=0,3,4,5,40,$CHIP_FOTA_FIRST,$((CHIP_FOTA_FIRST + 2)),$CHIP_SCRUB_FIRST,$CHIP_SYSTEM_FIRST
bad=$bad,$((CHIP_SYSTEM_FIRST + 48)),$((CHIP_MODEM_FIRST + 20))
size=$((6 * 1024 * 1024 + 5000)) # 49 blocks, over blocks 0 to 53
# Payloads of about 700 and 300 KiB right behind the table: image blocks 0
# to 7, chip blocks 1 to 10 around the bad 3, 4 and 5.
mkdir -p src/system/bin src/modem/fw
head -c 700000 /dev/urandom >src/system/bin/app
printf 'key=value\n' >src/system/conf
head -c 300000 /dev/urandom >src/modem/fw/modem.bin
"$TOOL" image create --test-size $size --test-seed 61 -o image.bin \
    system:compressed,clear:src/system modem:compressed:src/modem
stream_blocks=3
{
    guest_prelude
    cat <<GUEST
dump() { nanddump --bb=\$1 -l \$2 -f /tmp/out/\$3 /dev/\$4 2>/dev/null; }
qmi-modem serve --daemon
# 128 items of 2048 bytes each: the stream takes three blocks.
qmi-modem dump | awk '\$1 >= 2521 && \$1 <= 2648 {
    v = sprintf("%04x", \$1); while (length(v) < 4096) v = v v; \$2 = v } { print }' >/tmp/modem.state
qmi-modem load /tmp/modem.state
qmi-modem dump >/tmp/out/modem.dump
for n in 1 2 3 4 5; do mtdinfo -M /dev/mtd\$n >/tmp/out/mtd\$n.map; done
step flash 'cat /tmp/image.bin | upgrader'
dump skipbad $(blocks_for $size) firmware mtd1
dump dumpbad $((54 * BLOCK)) firmware.raw mtd1
dump skipbad $((stream_blocks * BLOCK)) fota mtd2
dump dumpbad $(((stream_blocks + 2) * BLOCK)) fota.raw mtd2
dump skipbad $BLOCK scrub mtd3
dump dumpbad $((2 * BLOCK)) scrub.raw mtd3
step get upgrader get
step uncompress upgrader uncompress
echo 3 >/proc/sys/vm/drop_caches
cp -a /mnt/system /mnt/modem /tmp/out/
step backup upgrader backup
dump skipbad $((stream_blocks * BLOCK)) fota.backup mtd2
step get-backup upgrader get
step clear upgrader clear
step get-clear upgrader get
step set upgrader set
dump skipbad $BLOCK scrub.set mtd3
step again 'upgrader </tmp/image.bin'
dump skipbad $(blocks_for $size) firmware.again mtd1
step get-again upgrader get
# The modem loses items; the restore gives them back.
qmi-modem set 550 00
qmi-modem set 2521 00
qmi-modem delete 24973
qmi-modem delete 54973
step restore upgrader restore
cp \$(ls /tmp/oled/frame-*.pgm | tail -n 1) /tmp/out/restore.frame
qmi-modem dump >/tmp/out/modem.after
qmi-modem stop
GUEST
} >check.sh
lab_check --nand $bad --file image.bin:/tmp/image.bin

# The bad blocks where they were put, and no others.
bad_in() { grep -o '[0-9]*: [0-9a-f]*    BAD' "out/mtd$1.map" | cut -d: -f1 | tr '\n' ' ' | sed 's/ $//'; }
[ "$(bad_in 1)" = "$firmware_bad" ] || fail "firmware's bad blocks: $(bad_in 1)"
[ "$(bad_in 2)" = "$fota_bad" ] || fail "fota's bad blocks: $(bad_in 2)"
[ "$(bad_in 3)" = "$scrub_bad" ] || fail "scrub's bad blocks: $(bad_in 3)"
[ "$(bad_in 4)" = '0 48' ] || fail "system's bad blocks: $(bad_in 4)"
[ "$(bad_in 5)" = '20' ] || fail "modem's bad blocks: $(bad_in 5)"

# writer_lines BAD COUNT: the writer's lines for COUNT blocks of data from the
# start of a partition with the bad blocks BAD.
writer_lines() {
    local b=0 count=$2
    while [ "$count" -gt 0 ]; do
        if [[ " $1 " == *" $b "* ]]; then
            printf 'mtd: not writing bad block at 0x%08x (ret 1 errno 0)\n' $((b * BLOCK))
        else
            printf 'mtd: successfully wrote block at %x\n' $((b * BLOCK))
            count=$((count - 1))
        fi
        b=$((b + 1))
    done
}
cookie_read_line='mtd: MEMGETBADBLOCK returned 1 at 0x00000000 (errno=0)'
# Set and clear read the page before they write it and after.
expected_stderr() { # COOKIE-WAS-SET
    echo "$cookie_read_line"
    [ "$1" = 0 ] || {
        echo "$cookie_read_line"
        writer_lines "$scrub_bad" 1
        echo "$cookie_read_line"
    }
    writer_lines "$firmware_bad" $(($(blocks_for $size) / BLOCK))
    writer_lines "$fota_bad" $stream_blocks
    echo "$cookie_read_line"
    writer_lines "$scrub_bad" 1
    echo "$cookie_read_line"
}

# The first upgrade.
expect_step flash 0 ''
expected_flash_log image.bin out/modem.dump >expected.uplog
expect_same expected.uplog out/flash.uplog "the log of the upgrade"
expected_stderr 0 >expected.stderr
expect_same expected.stderr out/flash.stderr "the flash layer's diagnostics"
expect_image_at out/firmware image.bin
# The bad blocks untouched, the data in the good ones around them.
head -c $BLOCK /dev/zero | tr '\0' '\377' >erased
for b in $firmware_bad; do
    cmp -s -i $((b * BLOCK)):0 -n $BLOCK out/firmware.raw erased || fail "bad firmware block $b was written"
done

expected_listing out/modem.dump >expected.listing
"$TOOL" nv decode out/fota >fota.listing || fail "fota does not decode"
expect_same expected.listing fota.listing "the stream in fota"
"$TOOL" nv encode expected.listing >expected.stream
expect_image_at out/fota expected.stream
[ "$(blocks_for "$(stat -c %s expected.stream)")" = $((stream_blocks * BLOCK)) ] ||
    fail "the stream does not take $stream_blocks blocks"
for b in $fota_bad; do
    cmp -s -i $((b * BLOCK)):0 -n $BLOCK out/fota.raw erased || fail "bad fota block $b was written"
done

head -c 4 out/scrub >cookie
expect_bytes cookie CSdd
expect_fill out/scrub 4 $((BLOCK - 4)) 000
cmp -s -n $BLOCK out/scrub.raw erased || fail "the bad first block of scrub was written"
expect_step get 0 '43536464\n'

# The backup command writes the same stream, with the cookie cleared over
# it and set again after it.
expect_step backup 0 ''
{
    printf "$START"
    printf 'Read FOTA cookie.\nRead FOTA cookie done.\nReset FOTA cookie.\nReset FOTA cookie done.\n'
    expected_backup_log out/modem.dump
    printf 'Set FOTA cookie.\nSet FOTA cookie done.\nQmi client release successful \n'
} >expected.backup
expect_same expected.backup out/backup.uplog "the log of the backup"
cmp -s out/fota out/fota.backup || fail "the backup command wrote another stream"
expect_step get-backup 0 '43536464\n'

# The cookie commands.
expect_step get-clear 0 '00000000\n'
expect_step set 0 ''
cmp -s out/scrub out/scrub.set || fail "set wrote another cookie block"

# A second upgrade over the set cookie: cleared first, then all as before.
expect_step again 0 ''
expected_flash_log image.bin out/modem.dump |
    sed 's/^Read FOTA cookie done\.$/&\nReset FOTA cookie.\nReset FOTA cookie done./' >expected.again
expect_same expected.again out/again.uplog "the log of the second upgrade"
expected_stderr 1 >expected.stderr
expect_same expected.stderr out/again.stderr "the diagnostics of the second upgrade"
cmp -s out/firmware out/firmware.again || fail "the second upgrade left other bytes"
expect_step get-again 0 '43536464\n'

# The payloads across the bad blocks, unpacked into the jffs2 mounts.
expect_bytes out/uncompress.status '0\n'
expect_bytes out/uncompress.uplog "${START}begin to check\nfirmware is ok\n%s\n%s\n%s\n" \
    "found a compress image for ptn 'system'" "clear all content in '/mnt/system'" \
    "found a compress image for ptn 'modem'"
for part in system modem; do
    diff -r src/$part out/$part >&2 || fail "/mnt/$part does not hold its payload"
done

# The restore of the stream across the bad block.
expect_step restore 0 ''
expected_restore_log fota.listing >expected.restore
expect_same expected.restore out/restore.uplog "the log of the restore"
expect_same out/modem.dump out/modem.after "the modem after the restore"
cmp -s gImage_100.pgm out/restore.frame || fail "the restore did not show its success picture"
