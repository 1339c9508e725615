# With the first block of "scrub" bad, "set" puts the cookie at the start of
# the next block (the cookie, then zero bytes to the block's end), "get"
# finds it there, "clear" zeroes that block; the bad block and the block
# after are left alone, and the log is that of a sound first block.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

# "scrub" follows "firmware" (64 MiB) and "fota" (4 MiB) on the chip.
scrub_block=$(((64 + 4) * 1024 * 1024 / BLOCK))
{
    guest_prelude
    cat <<'GUEST'
mtdinfo -M /dev/mtd3 >/tmp/out/scrub.map
blocks() { nanddump --bb=dumpbad -l 0x60000 -f /tmp/out/$1.scrub /dev/mtd3 2>/dev/null; }
step set upgrader set
blocks set
step get-set upgrader get
step clear upgrader clear
blocks clear
step get-clear upgrader get
GUEST
} >check.sh
lab_check --nand badblocks=$scrub_block

grep -q '^ *0: 00000000    BAD' out/scrub.map || fail "block $scrub_block is not the first of scrub"
[ "$(grep -c BAD out/scrub.map)" = 1 ] || fail "scrub has more than one bad block"

expect_step set 0 ''
expect_bytes out/set.uplog "${START}Set FOTA cookie.\nSet FOTA cookie done.\nsuccess to set fota\n"
cmp -s -i $BLOCK:0 -n 4 out/set.scrub <(printf CSdd) || fail "block 1 of scrub does not start with CSdd"
expect_fill out/set.scrub $((BLOCK + 4)) $((BLOCK - 4)) 000
expect_fill out/set.scrub $((2 * BLOCK)) $BLOCK 377
[ -z "$(head -c $BLOCK out/set.scrub | tr -d '\377' | head -c 1)" ] || fail "the bad block holds data"
expect_step get-set 0 '43536464\n'
expect_bytes out/get-set.uplog "${START}Read FOTA cookie.\nRead FOTA cookie done.\n"

expect_step clear 0 ''
expect_bytes out/clear.uplog "${START}Reset FOTA cookie.\nReset FOTA cookie done.\nsuccess to reset fota\n"
expect_fill out/clear.scrub $BLOCK $BLOCK 000
expect_fill out/clear.scrub $((2 * BLOCK)) $BLOCK 377
expect_step get-clear 0 '00000000\n'
