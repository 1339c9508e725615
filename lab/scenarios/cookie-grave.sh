# A cookie page that fails its ECC: the first page of "scrub" (chip page
# 34816, block 544) reads well three times, then never
# (gravepages=34816:3). A flashing (no modem) sets the cookie there; "get"
# prints 43536464 while the page reads, and from then on nothing on standard
# output, its line on standard error and in the log, and 0: never the erased
# block behind it. The next flashing clears the block before "firmware" is
# touched: the erase takes the old cookie away, the block still does not
# read, the writer gives it up and retires it, and the run goes on with the
# cookie in block 1 ("get" 43536464, nanddump). Should the writer not retire
# the block on this evidence, the clear fails and the run must end with 255,
# "firmware" as the first flashing left it.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

# "scrub" follows "firmware" (64 MiB) and "fota" (4 MiB) on the chip.
scrub_page=$(((64 + 4) * 1024 * 1024 / PAGE))
"$TOOL" image create --test-size 300000 --test-seed 31 -o first.bin
"$TOOL" image create --test-size 200000 --test-seed 32 -o second.bin
{
    guest_prelude
    cat <<'GUEST'
part() { echo /dev/$(grep "\"$1\"" /proc/mtd | cut -d: -f1); }
firmware=$(part firmware)
scrub=$(part scrub)
mtdinfo -M $scrub >/tmp/out/scrub-before.map
step flash-first 'upgrader </tmp/first.bin'
# "get" until the page no longer reads (a few reads at most).
n=0
while [ $n -lt 6 ]; do
    n=$((n + 1))
    step get-$n upgrader get
    [ -s /tmp/out/get-$n.stdout ] || break
done
echo $n >/tmp/out/gets
step get-again upgrader get
step flash-second 'upgrader </tmp/second.bin'
mtdinfo -M $scrub >/tmp/out/scrub-after.map
nanddump --bb=padbad -l 0x60000 -f /tmp/out/scrub.dump $scrub 2>/dev/null
nanddump --bb=skipbad -l 0x60000 -f /tmp/out/firmware.dump $firmware 2>/dev/null
step get-after upgrader get
GUEST
} >check.sh
lab_check --nand gravepages=$scrub_page:3 --file first.bin:/tmp/first.bin --file second.bin:/tmp/second.bin

grep -q '^ *0: 00000000    BAD' out/scrub-before.map && fail "block 0 of scrub is bad from the start"
expect_step flash-first 0 ''
expected_flash_log first.bin '' >expected.uplog
expect_same expected.uplog out/flash-first.uplog "the first flashing's log"

# Each "get" while the page reads prints the cookie (once here: the writer's
# check and the set's own read-back took two reads); the first that cannot
# read it prints nothing, says so, and ends with 0.
gets=$(cat out/gets)
unreadable="${START}Read FOTA cookie.\nFOTA cookie block cannot be read\nfailed to read fota\n"
for ((i = 1; i < gets; i++)); do
    expect_step get-$i 0 '43536464\n'
    expect_bytes out/get-$i.uplog "${START}Read FOTA cookie.\nRead FOTA cookie done.\n"
done
for name in get-$gets get-again; do
    expect_step $name 0 ''
    expect_bytes out/$name.uplog "$unreadable"
    grep -q '^mtd: ECC errors (.*) at 0x00000000$' out/$name.stderr ||
        fail "$name: no ECC errors at 0x00000000 on standard error"
    expect_line out/$name.stderr 'upgrader: FOTA cookie cannot be read'
done

clear_head="${START}qmi message library not initialized.$(header_line second.bin)\nRead FOTA cookie.\nFOTA cookie block cannot be read\nReset FOTA cookie.\n"
if [ "$(cat out/flash-second.status)" = 0 ]; then
    # Block 0 given up and retired while the cookie was cleared, the cookie
    # of the second flashing in block 1.
    {
        printf "$clear_head"
        printf "marked bad block at 0x00000000 of 'scrub'\nReset FOTA cookie done.\n"
        printf 'read and write finish\n'
        expected_backup_log ''
        printf 'Set FOTA cookie.\nSet FOTA cookie done.\nflash firmware success\n'
        printf 'Release not successful \nupgrader exit\n'
    } >expected.uplog
    expect_same expected.uplog out/flash-second.uplog "the second flashing's log"
    expect_line out/flash-second.stderr 'mtd: marked bad block at 0x00000000'
    grep -q '^ *0: 00000000    BAD' out/scrub-after.map || fail "block 0 of scrub is not marked bad"
    [ "$(grep -c BAD out/scrub-after.map)" = 1 ] || fail "scrub has more than one bad block"
    expect_fill out/scrub.dump 0 $BLOCK 377
    cmp -s -i $BLOCK:0 -n 4 out/scrub.dump <(printf CSdd) || fail "block 1 of scrub does not start with CSdd"
    expect_fill out/scrub.dump $((BLOCK + 4)) $((BLOCK - 4)) 000
    expect_fill out/scrub.dump $((2 * BLOCK)) $BLOCK 377
    expect_image_at out/firmware.dump second.bin
    expect_step get-after 0 '43536464\n'
    outcome="block 0 retired, the cookie in block 1"
else
    # The block could not be cleared: nothing of "firmware" is touched.
    expect_step flash-second 255 ''
    expect_line out/flash-second.uplog 'clear fota flag failed'
    [ "$(head -c ${#clear_head} out/flash-second.uplog)" = "$(printf "$clear_head")" ] ||
        fail "the second flashing does not begin with the clear"
    grep -q 'read and write finish' out/flash-second.uplog && fail "the second flashing wrote firmware"
    expect_image_at out/firmware.dump first.bin
    grep -qx '43536464' out/get-after.stdout && fail "the cookie reads set after the failed clear"
    outcome="the clear refused, firmware untouched"
fi
report "cookie-grave: $((gets - 1)) good reads, then get unreadable (no digits, status 0); the next flashing: $outcome"
