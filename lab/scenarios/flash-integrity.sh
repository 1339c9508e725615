# Blocks that fail every write attempt, and a flashing killed half-way.
#
# nandsim's weakblocks=N:0 makes every erase of chip block N fail, so the
# writer gives the block up after both attempts and must mark it bad:
# block 5 of "firmware", the first block of "fota" (chip block 512) and the
# first block of "scrub" (chip block 544). nanddump --bb=skipbad, which
# knows only the kernel's bad block table, must then read the image, the
# backup stream and the cookie back whole, each partition must count one
# bad block, and a second flashing of the same image must succeed.
#
# Then the cookie is set, a flashing of a larger image from a pipe is killed
# after a few MiB: "get" must print 00000000 (the set cookie was cleared
# before "firmware" was touched), and the whole image afterwards sets it
# again over the right bytes.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

size=1500000 # blocks 0 to 11 of firmware, block 5 among them
big=8000000
fed=3145728
"$TOOL" image create --test-size "$size" --test-seed 11 -o image.bin
"$TOOL" image create --test-size "$big" --test-seed 12 -o big.bin
{
    guest_prelude
    cat <<GUEST
dump() { nanddump --bb=skipbad -l \$2 -f /tmp/out/\$1 \$3 2>/tmp/out/\$1.err; }
bad() { cat /sys/class/mtd/\$1/bad_blocks; }
qmi-modem serve --daemon
qmi-modem dump >/tmp/out/modem.dump
echo "\$(bad mtd1) \$(bad mtd2) \$(bad mtd3)" >/tmp/out/bad-before
step flash1 'upgrader </tmp/image.bin'
echo "\$(bad mtd1) \$(bad mtd2) \$(bad mtd3)" >/tmp/out/bad-after
dump firmware1.dump $(blocks_for "$size") /dev/mtd1
dump fota.dump 0x40000 /dev/mtd2
dump scrub.dump 0x20000 /dev/mtd3
step get1 upgrader get
step flash2 'upgrader </tmp/image.bin'
dump firmware2.dump $(blocks_for "$size") /dev/mtd1
step get2 upgrader get

# A set cookie, then a flashing that dies half-way.
step set upgrader set
item=/tmp/nv/tmp_upload_upgrade_file_progress
rm -f \$item
mkfifo /tmp/pipe
(head -c $fed /tmp/big.bin; sleep 300) >/tmp/pipe &
feeder=\$!
upgrader </tmp/pipe >/dev/null 2>/tmp/out/killed.stderr &
victim=\$!
for i in \$(seq 600); do
    p=\$({ tr -d '\0' <\$item; } 2>/dev/null)
    [ "\${p:-0}" -ge $((fed * 100 / big - 1)) ] && break
    sleep 0.1
done
echo "\$p" >/tmp/out/killed.progress
kill -9 \$victim
wait \$victim 2>/dev/null
echo \$? >/tmp/out/killed.status
kill \$feeder
cp /2ndfile/uplog /tmp/out/killed.uplog
step get3 upgrader get
step full 'upgrader </tmp/big.bin'
dump big.dump $(blocks_for "$big") /dev/mtd1
step get4 upgrader get
qmi-modem stop
GUEST
} >check.sh
lab_check --nand weakblocks=5:0,512:0,544:0 --file image.bin:/tmp/image.bin --file big.bin:/tmp/big.bin

expect_bytes out/bad-before '0 0 0\n'
expect_step flash1 0 ''
expect_bytes out/bad-after '1 1 1\n'
for block in 0x000a0000 0x00000000; do
    grep -q "^mtd: marked bad block at $block$" out/flash1.stderr ||
        fail "no block marked bad at $block"
done
for dump in firmware1 fota scrub; do
    expect_line out/$dump.dump.err 'Number of bad blocks: 1'
done
expect_image_at out/firmware1.dump image.bin
expected_listing out/modem.dump >expected.listing
"$TOOL" nv decode out/fota.dump >fota.listing || fail "fota does not decode"
expect_same expected.listing fota.listing "the stream in fota"
cmp -s -n 4 out/scrub.dump <(printf 'CSdd') || fail "scrub does not start with the cookie"
expect_fill out/scrub.dump 4 $((BLOCK - 4)) 000
expect_step get1 0 '43536464\n'

# The marked blocks are bad blocks now: passed over without another attempt.
expect_step flash2 0 ''
! grep -q 'skipping write block' out/flash2.stderr || fail "a marked block was tried again"
grep -q '^mtd: not writing bad block at 0x000a0000' out/flash2.stderr ||
    fail "the marked firmware block was not taken for bad"
expect_image_at out/firmware2.dump image.bin
expect_step get2 0 '43536464\n'

expect_step set 0 ''
progress=$(cat out/killed.progress)
[ "$progress" -ge 30 ] && [ "$progress" -lt 100 ] ||
    fail "the flashing was killed at progress '$progress', not after about $fed bytes"
expect_bytes out/killed.status '137\n'
grep -q '^Reset FOTA cookie done\.$' out/killed.uplog || fail "the killed run did not clear the cookie"
expect_step get3 0 '00000000\n'
expect_step full 0 ''
expect_image_at out/big.dump big.bin
expect_step get4 0 '43536464\n'
echo "killed at progress $progress: get printed 00000000; the full run set the cookie again"
