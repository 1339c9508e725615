# Flashings with a faulty modem, one device: the modem absent, answering
# "no modem", refusing the connection, refusing every item, answering
# invalid values (no valid flag, lengths beyond the value field or the
# read's limit, refusals, missing items, both parts of long items), silent
# for one item, silent for the second part of a long item, and killed with
# -9 while the upgrader waits for its answer in the middle of the backup.
# Each flashing ends with 0 and sets the cookie, its log is line for line
# what that modem makes of it, and the upgrader never dies of a signal (a
# modem gone away must not kill it through a broken pipe, nor a reader of
# its standard error that went away). Where every request was answered and
# an item read, "fota" holds what could be read; otherwise it keeps the
# whole backup of the flashing before, byte for byte, and the log says why.
# Prints what one silent item costs, and what a modem silent for every item
# of the table would cost (not run).
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}

size=300000
"$TOOL" image create --test-size $size --test-seed 41 -o image.bin
# The item the upgrader is waiting for when the modem is killed, and its
# position in the table (ids 141..5479 come first).
killed_at=4212
dead_at=$(nvids | grep -nx $killed_at | head -n 1 | cut -d: -f1)
cases='base absent no-modem refused all-refused invalid silent pair killed'
{
    guest_prelude
    cat <<GUEST
journal=/tmp/qmi-modem.state.journal
now() { cut -d' ' -f1 /proc/uptime; }
# flash NAME: a flashing from a clear cookie, with the modem's dump before
# it, "fota" and "get" after it.
flash() {
    upgrader clear 2>/dev/null
    if pidof qmi-modem >/dev/null; then qmi-modem dump >/tmp/out/\$1.dump; else : >/tmp/out/\$1.dump; fi
    step \$1 'upgrader </tmp/image.bin'
    nanddump --bb=skipbad -l 0x20000 -f /tmp/out/\$1.fota /dev/mtd2 2>/dev/null
    step \$1-get upgrader get
}
# wait_on ID NAME: in the background, the uptimes at which the modem kept
# silent about ID and at which the next request came, into NAME.wait.
wait_on() {
    (
        until grep -qx "get \$1 silent" \$journal; do sleep 0.02; done
        start=\$(now)
        lines=\$(wc -l <\$journal)
        while [ "\$(wc -l <\$journal)" = "\$lines" ]; do sleep 0.02; done
        echo "\$start \$(now)" >/tmp/out/\$2.wait
    ) &
}
qmi-modem serve --daemon
flash base
# Standard error a pipe whose reader goes away after the first byte.
upgrader clear 2>/dev/null
rm -f /2ndfile/uplog
{ upgrader </tmp/image.bin 2>&1; echo \$? >/tmp/out/stderr-gone.status; } | head -c 1 >/dev/null
cp /2ndfile/uplog /tmp/out/stderr-gone.uplog
step stderr-gone-get upgrader get
qmi-modem stop
flash absent
qmi-modem serve --daemon
qmi-modem fault no-modem
flash no-modem
qmi-modem fault none
qmi-modem fault refuse-connect
flash refused
qmi-modem fault none
qmi-modem fault all refuse
flash all-refused
qmi-modem fault all none
qmi-modem fault 550 novalid
qmi-modem fault 141 overlong
qmi-modem fault 5479 overlong 70000
qmi-modem fault 1881 refuse
qmi-modem fault 1882 missing
qmi-modem fault 24972 novalid
qmi-modem fault 54973 novalid
qmi-modem fault 54974 overlong 3000
qmi-modem delete 1883
flash invalid
qmi-modem fault none
qmi-modem fault 1101 silent
wait_on 1101 silent
flash silent
qmi-modem fault none
qmi-modem fault 54975 silent
wait_on 54975 pair
flash pair
qmi-modem fault none

# Killed while the upgrader waits for the answer about $killed_at.
upgrader clear 2>/dev/null
qmi-modem fault $killed_at silent
qmi-modem dump >/tmp/out/killed.dump
rm -f /2ndfile/uplog
upgrader </tmp/image.bin >/tmp/out/killed.stdout 2>/tmp/out/killed.stderr &
up=\$!
until grep -qx 'get $killed_at silent' \$journal; do sleep 0.05; done
kill -9 \$(pidof qmi-modem)
wait \$up
echo \$? >/tmp/out/killed.status
cp /2ndfile/uplog /tmp/out/killed.uplog
nanddump --bb=skipbad -l 0x20000 -f /tmp/out/killed.fota /dev/mtd2 2>/dev/null
step killed-get upgrader get
nanddump --bb=skipbad -l $(blocks_for $size) -f /tmp/out/firmware /dev/mtd1 2>/dev/null
GUEST
} >check.sh
lab_check --file image.bin:/tmp/image.bin

# kept_line LOG: the line of a backup that keeps the whole stream before
# it, from its expected LOG; nothing when every request of LOG was answered
# and an item read.
kept_line() {
    if grep -q '^Release not successful' "$1"; then
        echo 'nv backup kept: the modem connection is not open'
    elif grep -q '^qmi_client_send_msg_sync rc -' "$1"; then
        echo "nv backup kept: $(grep -c '^qmi_client_send_msg_sync rc -' "$1") requests got no answer"
    elif ! grep -q '^write nv ' "$1"; then
        echo 'nv backup kept: no item could be read'
    fi
}

# expected_log DUMP [DEAD_AT]: the log of a flashing of image.bin from a
# clear cookie with a modem of DUMP (empty: absent), gone at table position
# DEAD_AT, over a whole backup.
expected_log() {
    printf "$START"
    if [ ! -s "$1" ] || grep -qx 'fault no-modem' "$1"; then
        printf 'qmi message library not initialized.'
        release='Release not successful '
    elif grep -qx 'fault refuse-connect' "$1"; then
        printf 'Error: connection not Initialized...Error Code:-5\n'
        release='Release not successful '
    else
        release='Qmi client release successful '
    fi
    header_line image.bin
    printf "$COOKIE_READ"
    printf 'read and write finish\n'
    if [ -s "$1" ]; then expected_backup_log "$1" "${2:-0}"; else expected_backup_log ''; fi
    printf 'Set FOTA cookie.\nSet FOTA cookie done.\nflash firmware success\n%s\nupgrader exit\n' "$release"
}

whole=
for name in $cases; do
    dead=0
    [ $name != killed ] || dead=$dead_at
    expect_bytes out/$name.status '0\n'
    expect_bytes out/$name.stdout ''
    expected_log out/$name.dump $dead >$name.expected
    kept=$(kept_line $name.expected)
    if [ -n "$kept" ]; then
        # The line comes right before the backup's end.
        awk -v kept="$kept" '$0 == "backup nv end" { print kept } { print }' $name.expected >$name.kept
        mv $name.kept $name.expected
        [ -n "$whole" ] || fail "no whole backup before the case $name"
        cmp -s out/$whole.fota out/$name.fota || fail "the flashing with the modem $name changed fota"
    fi
    expect_same $name.expected out/$name.uplog "the log with the modem $name"
    dump=out/$name.dump
    [ -s $dump ] || dump=
    # What the backup read, and what "fota" holds.
    expected_listing "$dump" $dead >$name.read
    if [ -n "$kept" ]; then cp $whole.listing $name.listing; else cp $name.read $name.listing; fi
    "$TOOL" nv decode out/$name.fota >$name.fota.listing || fail "fota does not decode ($name)"
    expect_same $name.listing $name.fota.listing "the stream with the modem $name"
    expect_step $name-get 0 '43536464\n'
    [ -n "$kept" ] || whole=$name
done
for name in absent no-modem refused all-refused silent pair killed; do
    grep -q '^nv backup kept: ' $name.expected || fail "the case $name kept nothing"
done
expect_image_at out/firmware image.bin
expect_bytes out/stderr-gone.status '0\n'
expect_same base.expected out/stderr-gone.uplog "the log with standard error gone"
expect_step stderr-gone-get 0 '43536464\n'

# What the cases cover, so that a change of the fault handling cannot make
# them vacuous.
grep -qx 'begin read 24972 long nv' base.expected || fail "no long item in the base case"
[ "$(grep -c 'rc -6 ' silent.expected)" = 1 ] || fail "not one time-out in the silent case"
[ "$(grep -c 'rc -6 ' pair.expected)" = 1 ] || fail "not one time-out in the pair case"
grep -q '^24975 ' pair.read && fail "the long item with a silent second part was saved"
[ "$(grep -c 'rc -1 ' killed.expected)" -gt 100 ] || fail "the killed modem fails too few reads"
grep -q "^write nv $killed_at ok" killed.expected && fail "the item in flight was saved"
grep -q '^141 ' base.listing || fail "141 missing in the base case"
for id in 550 141 5479 1881 1882 1883 24972 24973 24974; do
    grep -q "^$id " invalid.listing && fail "invalid item $id was saved"
done

seconds() { awk '{ printf "%.2f", $2 - $1 }' "out/$1"; }
for name in silent pair; do [ -f out/$name.wait ] || fail "no wait measured ($name)"; done
one=$(seconds silent.wait)
report "modem: one silent item costs $one s (from its request to the next), the silent second" \
    "part of a long item $(seconds pair.wait) s"
report "modem: silent for all 1141 items: $(awk -v s="$one" \
    'BEGIN { printf "%.0f s (%.1f min)", s * 1141, s * 1141 / 60 }') (not run)"
