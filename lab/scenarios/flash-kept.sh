# The chip kept across boots (lab/run --flash): boot 1 writes files on both
# jffs2 mounts (synced), a raw block of "firmware" and then a page torn by a
# power cut in another block, which ends the boot; boot 2 finds the files, the raw block and
# the torn page (its ECC errors), writes a new file without syncing and is
# ended by "powercut off", which keeps nothing that was not on the chip yet;
# a block marked bad in boot 2 (nandsim's badblocks=) is still bad in boot 3.
# The host file is nanddump's raw layout, page for page.
. "$(dirname "$0")/../lib.sh"

chip=$PWD/chip.bin
head -c 200000 /dev/urandom >raw.bin

cat >boot1.sh <<'GUEST'
. /etc/lab/chip.env
printf one >/mnt/system/one
mkdir -p /mnt/modem/dir
printf two >/mnt/modem/dir/two
sync
flash_erase -q /dev/mtd1 0 4
nandwrite -q -p /dev/mtd1 /tmp/raw.bin
powercut window 0 $((CHIP_SYSTEM_FIRST - 1))
powercut arm 10
nandwrite -q -p -s 262144 /dev/mtd1 /tmp/raw.bin
sleep 5
GUEST
status=0
lab_run --flash "$chip" --file raw.bin:/tmp/raw.bin --file boot1.sh:/tmp/boot1.sh -- sh /tmp/boot1.sh \
    2>boot1.err || status=$?
expect_status 123 "$status" "boot 1 (ended by the power cut)"
grep -q '^lab: the power was cut: program ' boot1.err || fail "boot 1 does not say what the cut tore"
[ -s "$chip" ] || fail "no chip file after boot 1"
[ "$(stat -c %s "$chip")" = $((CHIP_PAGES * CHIP_RAW_PAGE_SIZE)) ] ||
    fail "the chip file is not $CHIP_PAGES pages of $CHIP_RAW_PAGE_SIZE bytes"

cat >boot2.sh <<'GUEST'
mkdir -p /tmp/out
cat /mnt/system/one >/tmp/out/one
cat /mnt/modem/dir/two >/tmp/out/two
nanddump -q --bb=skipbad -l 200000 -f /tmp/out/raw /dev/mtd1
. /etc/lab/chip.env
nanddump -l $CHIP_BLOCK_SIZE -s $((2 * CHIP_BLOCK_SIZE)) -f /dev/null /dev/mtd1 2>&1 | grep -c uncorrectable >/tmp/out/ecc
nanddump -q --noecc --oob --bb=dumpbad -l 262144 -f /tmp/out/head /dev/mtd1
cat /sys/class/mtd/mtd5/bad_blocks >/tmp/out/bad
printf lost >/mnt/system/lost
powercut off
sleep 5
GUEST
status=0
lab_run --flash "$chip" --nand badblocks=700 --file boot2.sh:/tmp/boot2.sh --fetch /tmp/out:out2 \
    -- sh /tmp/boot2.sh 2>boot2.err || status=$?
expect_status 123 "$status" "boot 2 (ended by the power cut)"
expect_line boot2.err "lab: the power was cut: nothing torn (powercut off)"
expect_bytes out2/one 'one'
expect_bytes out2/two 'two'
head -c 200000 out2/raw | cmp -s - raw.bin || fail "the raw block did not outlive the boot"
[ "$(cat out2/ecc)" -gt 0 ] || fail "the torn page reads without ECC errors after the reboot"
expect_bytes out2/bad '1\n'
head -c $((2 * CHIP_RAW_BLOCK_SIZE)) "$chip" | cmp -s - out2/head || fail "the chip file is not nanddump's layout"

cat >boot3.sh <<'GUEST'
mkdir -p /tmp/out
ls /mnt/system >/tmp/out/system
cat /sys/class/mtd/mtd5/bad_blocks >/tmp/out/bad
GUEST
lab_run --flash "$chip" --file boot3.sh:/tmp/boot3.sh --fetch /tmp/out:out3 -- sh /tmp/boot3.sh
expect_bytes out3/system 'one\n'
expect_bytes out3/bad '1\n'
