# A flashing whose cookie cannot be set cleanly hands nothing over. The
# first page of "scrub" no longer programs (weakpages=34816:0, chip block
# 544's first page), besides a page of "firmware" and one of "fota" that
# fail the same way and a "firmware" block that fails every erase: the
# image and the backup are written around their blocks (each marked bad, in
# the upgrade log too once its writer closed), the cookie's write
# gives block 0 of "scrub" up and verifies the cookie in block 1, and then
# the kernel cannot mark block 0 bad (its marker goes into that very page).
# The set fails, the flashing ends with 255, and the set clears what it
# wrote: "get" reads 00000000, and block 1 is all zero.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

size=6000000
"$TOOL" image create --test-size $size --test-seed 23 -o image.bin
{
    guest_prelude
    cat <<'GUEST'
qmi-modem serve --daemon
qmi-modem dump >/tmp/out/modem.dump
step flash 'upgrader </tmp/image.bin'
step get upgrader get
nanddump --bb=dumpbad -l 0x40000 -f /tmp/out/scrub.dump /dev/mtd3 2>/dev/null
qmi-modem stop
GUEST
} >check.sh
lab_check --nand "weakpages=645:0,32770:0,34816:0 weakblocks=20:0" --file image.bin:/tmp/image.bin

expect_step flash 255 ''
{
    printf "$START"
    header_line image.bin
    printf "${COOKIE_READ}"
    printf 'read and write finish\n'
    printf "marked bad block at 0x%08x of 'firmware'\n" $((10 * BLOCK)) $((20 * BLOCK))
    expected_backup_log out/modem.dump | sed "s/^backup nv end\$/marked bad block at 0x00000000 of 'fota'\n&/"
    printf 'Set FOTA cookie.\nCan'"'"'t finish FOTA\n(Input/output error)\n'
    printf 'Set FOTA cookie failed, clearing it.\nReset FOTA cookie.\nReset FOTA cookie done.\n'
    printf 'set fota flag failed\nQmi client release successful \nupgrader exit\n'
} >expected
expect_same expected out/flash.uplog "the log"
expect_line out/flash.stderr 'mtd: can not mark bad block at 0x00000000 (Input/output error)'
expect_step get 0 '00000000\n'
expect_fill out/scrub.dump $BLOCK $BLOCK 000
