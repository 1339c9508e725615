# A flashing without the modem: qmi_init fails, every item read fails, so the
# backup stream holds no record: the marker, the end tag and the trailer
# (then zero bytes to the block's end);
# the image is flashed, the cookie set, and the status is 0, as with a
# modem. The log shows each of the 1141 failed reads.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

size=400000
"$TOOL" image create --test-size $size --test-seed 9 -o image.bin
{
    guest_prelude
    cat <<GUEST
step flash 'cat /tmp/image.bin | upgrader'
nanddump --bb=skipbad -l $(blocks_for $size) -f /tmp/out/firmware.dump /dev/mtd1 2>/dev/null
nanddump --bb=skipbad -l 0x40000 -f /tmp/out/fota.dump /dev/mtd2 2>/dev/null
step get upgrader get
GUEST
} >check.sh
lab_check --file image.bin:/tmp/image.bin

expect_step flash 0 ''
expected_flash_log image.bin '' >expected.uplog
expect_same expected.uplog out/flash.uplog "the upgrade log"
expect_image_at out/firmware.dump image.bin
# marker, end tag, trailer: magic, length 8, crc32 from 0 of those 8 bytes
printf '\002\377\377NVTR\000NVTR\010\000\000\000\155\351\112\336' >empty.stream
expect_image_at out/fota.dump empty.stream
expect_fill out/fota.dump $BLOCK $BLOCK 377
expect_bytes out/flash.notifier '%s' "$(progress_lines 0 99)
"
expect_step get 0 '43536464\n'
