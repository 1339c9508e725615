# Flashings that fail, with the modem up: input one byte short of the
# header's len (what came is flushed to flash; the cookie stays unset), a
# wrong mask, a first read shorter than a page (a slow pipe, a tiny image, no
# input; flash untouched after each). Then, on a small "firmware", an image
# a block too large (the writer takes no more), one a page too large (the
# last block cannot be written out when closing), and one that fills it
# exactly (a whole upgrade). Each log byte for byte, each ending with 255
# but the last.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

"$TOOL" image create --test-size 300000 --test-seed 3 --test-len-delta 1 -o short.bin
"$TOOL" image create --test-size 200000 --test-seed 4 --test-mask 0x12345679 -o mask.bin
"$TOOL" image create --test-no-table --test-size 100 -o tiny.bin
{
    guest_prelude
    cat <<GUEST
firmware() { nanddump --bb=skipbad -l $(blocks_for 300000) -f /tmp/out/\$1.firmware /dev/mtd1 2>/dev/null; }
qmi-modem serve --daemon
step clear upgrader clear
step short 'cat /tmp/short.bin | upgrader'
firmware short
step mask 'cat /tmp/mask.bin | upgrader'
firmware mask
step slow "(printf x; sleep 1; cat /tmp/short.bin) | upgrader"
step tiny 'upgrader </tmp/tiny.bin'
step empty 'upgrader </dev/null'
firmware empty
step get upgrader get
qmi-modem stop
GUEST
} >check.sh
lab_check --file short.bin:/tmp/short.bin --file mask.bin:/tmp/mask.bin --file tiny.bin:/tmp/tiny.bin

expect_step short 255 ''
expected_failed_log short.bin 'read and write finish' \
    'read len 299988 shorter than firmware len 299989' >expected
expect_same expected out/short.uplog "the log"
expect_image_at out/short.firmware short.bin
expect_bytes out/short.notifier '%s' "$(progress_lines 0 99)
"

expect_step mask 255 ''
expected_failed_log mask.bin 'mask not match 12345679' >expected
expect_same expected out/mask.uplog "the log"
cmp -s out/short.firmware out/mask.firmware || fail "a wrong mask changed firmware"
expect_bytes out/mask.notifier 'progress 0\n'

for case in slow:1 tiny:100 empty:0; do
    name=${case%:*}
    expect_step "$name" 255 ''
    expect_bytes "out/$name.uplog" "${START}read header failed len ${case#*:} errno 0\n%s" \
        'Qmi client release successful 
upgrader exit
'
    expect_bytes "out/$name.notifier" 'progress 0\n'
done
cmp -s out/short.firmware out/empty.firmware || fail "a short first read changed firmware"
expect_step get 0 '00000000\n'

# "firmware" of four blocks.
small=$((4 * BLOCK))
"$TOOL" image create --test-size $((small + BLOCK)) --test-seed 5 -o block-over.bin
"$TOOL" image create --test-size $((small + PAGE)) --test-seed 6 -o page-over.bin
"$TOOL" image create --test-size $small --test-seed 7 -o exact.bin
head -c $small block-over.bin >block-over.head
head -c $small page-over.bin >page-over.head
{
    guest_prelude
    cat <<GUEST
firmware() { nanddump --bb=skipbad -l $small -f /tmp/out/\$1.firmware /dev/mtd1 2>/dev/null; }
qmi-modem serve --daemon
qmi-modem dump >/tmp/out/modem.dump
step clear upgrader clear
step block-over 'upgrader </tmp/block-over.bin'
firmware block-over
step page-over 'upgrader </tmp/page-over.bin'
firmware page-over
step get-over upgrader get
step exact 'cat /tmp/exact.bin | upgrader'
firmware exact
step get-exact upgrader get
qmi-modem stop
GUEST
} >check.sh
lab_check --parts 'firmware:512K,fota:4M,scrub:1M' --file block-over.bin:/tmp/block-over.bin \
    --file page-over.bin:/tmp/page-over.bin --file exact.bin:/tmp/exact.bin

expect_step block-over 255 ''
expected_failed_log block-over.bin 'write len -1 not equal len 2048' >expected
expect_same expected out/block-over.uplog "the log"
cmp -s out/block-over.firmware block-over.head || fail "firmware does not hold what fitted"
expect_step page-over 255 ''
expected_failed_log page-over.bin 'read and write finish' 'close mtd failed' >expected
expect_same expected out/page-over.uplog "the log"
cmp -s out/page-over.firmware page-over.head || fail "firmware does not hold what fitted"
expect_step get-over 0 '00000000\n'

expect_step exact 0 ''
expected_flash_log exact.bin out/modem.dump >expected.uplog
expect_same expected.uplog out/exact.uplog "the log of the exactly fitting image"
cmp -s out/exact.firmware exact.bin || fail "firmware does not hold the exactly fitting image"
expect_step get-exact 0 '43536464\n'
