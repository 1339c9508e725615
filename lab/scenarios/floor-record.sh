# The stored security floor on a kept chip (lab/run --flash), recorded by
# the lab's stored-floor program with the product's code (the product
# records it after an "uncompress" that ended 0). Boot 1: a blank chip
# reads 0; raised to 5 it reads 5; raises to 3 and 5 cost no operation of
# the chip; a whole flashing (NV backup into "fota", the cookie set), a
# backup, and cookie clear and set in between leave the floor's area of
# "fota" byte for byte and the floor 5; the stream lies in front of the
# area. Boot 2 goes through the update mode's stand-in (it erases "scrub"):
# the floor is still 5. Then power cuts (the power-cut emulator, counting
# only the area's blocks) at every operation of a raise (the erase and the
# page of each copy: 4) and of the rewrite of a copy a cut left (2), each
# ending its boot; after each reboot the floor reads as the old or the new
# one, never lower and never refused, and the next boot's raise at the
# floor makes both copies whole again. The last boot: the floor the cuts
# left, a lower raise that costs nothing.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

chip=$PWD/chip.bin
"$TOOL" image create --test-size 300000 --test-seed 61 -o image.bin
# The floor's area: the last 4 blocks of "fota" (mtd2, chip blocks 512 to
# 543), the copies in its last two; chip blocks 540 to 543 for the cuts.
AREA=$((28 * BLOCK))
area_dump='nanddump -q --bb=dumpbad -s '$AREA' -l '$((4 * BLOCK))' -f'

cat >boot1.sh <<GUEST
mkdir -p /tmp/out
cd /tmp/out
stored-floor read >read0; echo \$? >read0.status
stored-floor raise 5; echo \$? >raise5.status
stored-floor read >read1
powercut window 540 543
powercut count
stored-floor raise 3; echo \$? >raise3.status
stored-floor raise 5; echo \$? >raise5again.status
powercut ops >ops.low
$area_dump area.before /dev/mtd2
qmi-modem serve --daemon
upgrader </tmp/image.bin; echo \$? >flash.status
upgrader clear
upgrader backup; echo \$? >backup.status
upgrader set
qmi-modem stop
$area_dump area.after /dev/mtd2
nanddump -q --bb=skipbad -l $AREA -f stream /dev/mtd2
upgrader get >cookie
stored-floor read >read2
cp /2ndfile/uplog uplog
GUEST
lab_run --flash "$chip" --file image.bin:/tmp/image.bin --file boot1.sh:/tmp/boot1.sh \
    --fetch /tmp/out:out1 -- sh /tmp/boot1.sh
expect_bytes out1/read0 '0\n'
expect_bytes out1/read0.status '0\n'
expect_bytes out1/raise5.status '0\n'
expect_bytes out1/read1 '5\n'
expect_bytes out1/raise3.status '0\n'
expect_bytes out1/raise5again.status '0\n'
expect_bytes out1/ops.low '0\n'
expect_bytes out1/flash.status '0\n'
expect_bytes out1/backup.status '0\n'
expect_bytes out1/cookie '43536464\n'
expect_bytes out1/read2 '5\n'
cmp -s out1/area.before out1/area.after || fail "the flashing, the backup or the cookie changed the floor's area"
expect_line out1/uplog 'stored floor raised from 0 to 5'
# The stream ends in front of the area: its trailer lies in the first blocks.
"$TOOL" nv decode out1/stream >stream.list 2>&1 || fail "the NV stream in front of the area does not decode: $(cat stream.list)"

# One boot of the sweep: ACTION CUT. "raise": the floor made whole again at
# what it reads (no cut), then a raise to one above, its CUT-th operation
# cut. "repair": the copy the last cut left rewritten, its CUT-th operation
# cut. "end": no cut.
cat >boot.sh <<'GUEST'
action=$1 cut=$2
mkdir -p /tmp/out
cd /tmp/out
[ ! -f /tmp/update-mode ] || cp /tmp/update-mode update-mode
stored-floor read >read; echo $? >read.status
r=$(cat read)
if [ "$action" != repair ]; then
    stored-floor raise "$r"; echo $? >whole.status
    stored-floor read >whole
    nanddump -q --bb=skipbad -s 0x3c0000 -l 2048 -f copy.b /dev/mtd2
    nanddump -q --bb=skipbad -s 0x3e0000 -l 2048 -f copy.a /dev/mtd2
fi
cp /2ndfile/uplog uplog 2>/dev/null
[ "$action" != end ] || exit 0
powercut window 540 543
powercut arm "$cut"
if [ "$action" = raise ]; then
    stored-floor raise $((r + 1))
else
    stored-floor raise "$r"
fi
powercut wait 60
GUEST

floor=5
expect_whole() { # DIR FLOOR: both copies whole and the same, the floor as given
    expect_bytes "$1/whole.status" '0\n'
    expect_bytes "$1/whole" '%s\n' "$2"
    cmp -s "$1/copy.a" "$1/copy.b" || fail "$1: the copies differ after the raise at the floor"
}
cuts=()
n=2
# A rewrite is cut after the cuts that surely leave a copy torn: a page
# torn in its program (a torn erase may leave the record's page whole).
for point in raise:1 raise:2 repair:1 raise:3 raise:4 repair:2 end:0; do
    action=${point%:*} cut=${point#*:}
    extra=()
    [ $n -ne 2 ] || extra=(--update-mode)
    status=0
    lab_run --flash "$chip" "${extra[@]}" --file boot.sh:/tmp/boot.sh --fetch /tmp/out:out$n \
        -- sh /tmp/boot.sh "$action" "$cut" 2>boot$n.err || status=$?
    d=out$n
    # What the cut before this boot left: the old floor or the new one.
    expect_bytes $d/read.status '0\n'
    got=$(cat $d/read)
    case "$got" in
    "$floor") ;;
    "$((floor + 1))") [ "${last:-}" = raise ] || fail "boot $n: the floor rose in a rewrite at the floor" ;;
    *) fail "boot $n: the floor reads $got after a cut of a raise from $floor" ;;
    esac
    floor=$got
    if [ $n -eq 2 ]; then
        grep -q '^taken ' $d/update-mode || fail "the update mode's stand-in took no image: $(cat $d/update-mode)"
        [ "$got" = 5 ] || fail "the floor reads $got after the update mode"
    fi
    [ "$action" = repair ] || expect_whole $d "$floor"
    if [ "$action" = end ]; then
        expect_status 0 "$status" "boot $n (no cut)"
    else
        expect_status 123 "$status" "boot $n (ended by the cut at $action operation $cut)"
        torn=$(sed -n 's/^lab: the power was cut: //p' boot$n.err)
        case "$torn" in
        program* | erase*) cuts+=("$action $cut: $torn") ;;
        *) fail "boot $n: the cut tore nothing: $torn" ;;
        esac
    fi
    last=$action
    n=$((n + 1))
done
[ "$floor" -ge 7 ] || fail "the raises the cuts spared never took: the floor is $floor"

# The last boot: a lower raise costs nothing, the floor stays.
cat >last.sh <<'GUEST'
mkdir -p /tmp/out
cd /tmp/out
powercut window 540 543
powercut count
stored-floor raise 2; echo $? >lower.status
powercut ops >ops
stored-floor read >read
GUEST
lab_run --flash "$chip" --file last.sh:/tmp/last.sh --fetch /tmp/out:outl -- sh /tmp/last.sh
expect_bytes outl/lower.status '0\n'
expect_bytes outl/ops '0\n'
expect_bytes outl/read '%s\n' "$floor"
report "floor-record: 0 on a blank chip, 5 across a flashing, a backup, cookie clear/set and the update mode;" \
    "${#cuts[@]} cuts (${cuts[*]}), each rebooted: never lower, never refused, floor $floor at the end"
