# A whole upgrade: an image piped into upgrader with the modem up (its
# default population). Afterwards "firmware" holds the image and zero bytes
# to the end of its last block, "fota" holds the modem's items in backup
# order (the duplicated ids twice, each long item with its companion's value
# behind its own, the companion ids nowhere), the notifier saw 0 and then
# every percentage up to 99 once, the progress item holds 99, "get" prints
# the cookie, the modem is unchanged and the log is exactly the run's.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

size=2100000 # eleven blocks and a part of the twelfth
"$TOOL" image create --test-size "$size" --test-seed 7 -o image.bin
{
    guest_prelude
    cat <<GUEST
qmi-modem serve --daemon
qmi-modem dump >/tmp/out/modem.dump
step flash 'cat /tmp/image.bin | upgrader'
nanddump --bb=skipbad -l $(blocks_for "$size") -f /tmp/out/firmware.dump /dev/mtd1 2>/dev/null
nanddump --bb=skipbad -l 0x40000 -f /tmp/out/fota.dump /dev/mtd2 2>/dev/null
cp /tmp/nv/tmp_upload_upgrade_file_progress /tmp/out/progress
step get upgrader get
qmi-modem dump >/tmp/out/modem-after.dump
qmi-modem stop
GUEST
} >check.sh
lab_check --file image.bin:/tmp/image.bin

expect_step flash 0 ''
expected_flash_log image.bin out/modem.dump >expected.uplog
expect_same expected.uplog out/flash.uplog "the upgrade log"
expect_image_at out/firmware.dump image.bin
"$TOOL" image verify out/firmware.dump >/dev/null || fail "the dump of firmware does not verify"
expect_bytes out/flash.notifier '%s' "$(progress_lines 0 99)
"
expect_bytes out/progress '99\0'

# The stream: listed, and byte for byte with the zero fill of its block.
expected_listing out/modem.dump >expected.listing
"$TOOL" nv decode --page-size $PAGE out/fota.dump >fota.listing || fail "fota does not decode"
expect_same expected.listing fota.listing "the stream in fota"
"$TOOL" nv encode expected.listing >expected.stream
expect_image_at out/fota.dump expected.stream
stream=$(stat -c %s expected.stream)
[ "$(blocks_for "$stream")" = $BLOCK ] || fail "the stream takes more than one block"
expect_fill out/fota.dump $BLOCK $BLOCK 377
# What the expectation itself holds: every table entry, 19 ids twice, no companion.
[ "$(grep -vcE '^(end|trailer: .*)$' fota.listing)" = 1141 ] || fail "not 1141 records"
[ "$(cut -d' ' -f1 fota.listing | sort | uniq -d | wc -l)" = 19 ] || fail "not 19 ids twice"
! grep -q '^5497[2-5] ' fota.listing || fail "a companion id in the stream"
grep -q '^54972 ' out/modem.dump || fail "the modem lacks the companion items"

expect_step get 0 '43536464\n'
expect_bytes out/get.uplog "${START}Read FOTA cookie.\nRead FOTA cookie done.\n"
cmp -s out/modem.dump out/modem-after.dump || fail "the backup changed the modem"
