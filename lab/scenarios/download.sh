# A download as the flashing's input: busybox httpd on the device's loopback
# address serves the image, busybox wget pipes it through the feed line of
# upgrader(8) into upgrader (no modem: the flashing's own part). A whole
# download leaves "firmware", the cookie and the log as the same image from
# a file does. A connection that ends early (a body cut short, a server that
# promised more than it sent) fails the flashing with the short input in the
# log and the cookie cleared, and the same download then succeeds. A server
# that sends the first bytes alone (a slow link) is refused without the feed
# line and flashes through it.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
. "$(dirname "$0")/download-common.bash"
host_tools

size=2100000
cut=1000000
"$TOOL" image create --test-size "$size" --test-seed 13 -o image.bin
get="wget -q -O - $URL"
{
    guest_prelude
    guest_server
    cat <<GUEST
cp /tmp/image.bin /srv/www/
cgi partial '' 'head -c $cut /tmp/image.bin'
cgi promised 'Content-Length: $size' 'head -c $cut /tmp/image.bin'
cgi slow '' 'head -c 1000 /tmp/image.bin; sleep 1; tail -c +1001 /tmp/image.bin'
dump() { nanddump --bb=skipbad -l $(blocks_for "$size") -f /tmp/out/\$1.dump /dev/mtd1 2>/dev/null; }
step file 'upgrader </tmp/image.bin'
step get-file upgrader get
dump file
flash_erase -q /dev/mtd1 0 0
upgrader clear >/dev/null
step whole '$get/image.bin | $FEED | upgrader'
step get-whole upgrader get
dump whole
for cut in partial promised; do
    step \$cut "$get/cgi-bin/\$cut | $FEED | upgrader"
    step get-\$cut upgrader get
    step again-\$cut '$get/image.bin | $FEED | upgrader'
    step get-again-\$cut upgrader get
done
step slow-direct '$get/cgi-bin/slow | upgrader'
step slow-feed '$get/cgi-bin/slow | $FEED | upgrader'
step get-slow upgrader get
dump slow
GUEST
} >check.sh
lab_check --file image.bin:/tmp/image.bin

# The whole download: as from the file, and as the flashing's definition.
expected_flash_log image.bin "" >expected.uplog
expected_flash_log image.bin "" set >expected-set.uplog
for s in file whole again-partial again-promised slow-feed; do
    expect_step $s 0 ''
    expected=expected.uplog
    [ $s != slow-feed ] || expected="expected-set.uplog" # after again-promised
    expect_same $expected out/$s.uplog "the log of $s"
done
for s in file whole again-partial again-promised slow; do
    expect_step get-$s 0 '43536464\n'
done
expect_image_at out/whole.dump image.bin
for s in whole slow; do
    cmp -s out/file.dump out/$s.dump || fail "firmware after $s differs from after the file"
done

# Cut short: the short input logged after the cookie's clearing, the cookie
# left clear.
read -r _ _ len < <(od -An -tu4 -N12 -v image.bin)
for s in partial promised; do
    expect_step $s 255 ''
    expect_line out/$s.uplog 'Reset FOTA cookie done.'
    expect_line out/$s.uplog "read len $((cut - 12)) shorter than firmware len $len"
    ! grep -q 'Set FOTA cookie' out/$s.uplog || fail "$s set the cookie"
    expect_step get-$s 0 '00000000\n'
done

# The slow link: the first read holds 1000 bytes without the feed line.
expect_step slow-direct 255 ''
# (without the modem, the log's first message runs into the next one)
grep -qF 'read header failed len 1000 errno 0' out/slow-direct.uplog ||
    fail "no short first read logged: $(cat out/slow-direct.uplog)"
