# The cookie commands: "get" on erased flash, "set" and "clear" (each twice)
# with "get" after them, the first two blocks of "scrub" as nanddump reads
# them after each, and the log of every command; then a layout without
# "scrub", where every command fails and still ends with 0.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

{
    guest_prelude
    cat <<'GUEST'
scrub() { nanddump --bb=dumpbad -l 0x40000 -f /tmp/out/$1.scrub /dev/mtd3 2>/dev/null; }
step get-erased upgrader get
step set upgrader set
scrub set
step get-set upgrader get
step set-again upgrader set
scrub set-again
step clear upgrader clear
scrub clear
step get-clear upgrader get
step clear-again upgrader clear
scrub clear-again
step get-clear-again upgrader get
GUEST
} >check.sh
lab_check

read_log="${START}Read FOTA cookie.\nRead FOTA cookie done.\n"
set_log="${START}Set FOTA cookie.\nSet FOTA cookie done.\nsuccess to set fota\n"
clear_log="${START}Reset FOTA cookie.\nReset FOTA cookie done.\nsuccess to reset fota\n"

expect_step get-erased 0 'ffffffff\n'
expect_bytes out/get-erased.uplog "$read_log"
for name in set set-again; do
    expect_step $name 0 ''
    expect_bytes out/$name.uplog "$set_log"
    # The cookie, zero bytes to the end of the block, the next block untouched.
    head -c 4 out/$name.scrub >$name.cookie
    expect_bytes $name.cookie 'CSdd'
    expect_fill out/$name.scrub 4 $((BLOCK - 4)) 000
    expect_fill out/$name.scrub $BLOCK $BLOCK 377
done
expect_step get-set 0 '43536464\n'
expect_bytes out/get-set.uplog "$read_log"
for name in clear clear-again; do
    expect_step $name 0 ''
    expect_bytes out/$name.uplog "$clear_log"
    expect_fill out/$name.scrub 0 $BLOCK 000
    expect_fill out/$name.scrub $BLOCK $BLOCK 377
done
for name in get-clear get-clear-again; do
    expect_step $name 0 '00000000\n'
    expect_bytes out/$name.uplog "$read_log"
done

# No "scrub" at all.
{
    guest_prelude
    cat <<'GUEST'
step get upgrader get
step set upgrader set
step clear upgrader clear
GUEST
} >check.sh
lab_check --parts 'firmware:8M,fota:1M'
for name in get set clear; do expect_step $name 0 ''; done
expect_bytes out/get.uplog "${START}Read FOTA cookie.\nCan't find FOTA\nfailed to read fota\n"
expect_bytes out/set.uplog "${START}Set FOTA cookie.\nCan't find FOTA\nfailed to set fota\n"
expect_bytes out/clear.uplog "${START}Reset FOTA cookie.\nCan't find FOTA\nfailed to reset fota\n"
