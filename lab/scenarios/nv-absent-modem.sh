# The NV backup and restore with a modem that is not there, one device. A
# whole backup is in "fota" and the cookie set (a pending hand-over); then
# "backup" runs alone with the modem stopped, refusing the connection,
# answering "no modem", refusing every item, and killed while the backup
# waits for its answer about one item. Each time "fota" keeps the whole
# backup byte for byte, the log says why, the modem's journal shows no
# write, and the cookie is set again over it. Over a "fota" without a whole
# backup the same "backup" writes what it read (no item) and leaves the
# cookie clear, saying that the hand-over was withdrawn. Then "restore"
# with the modem stopped and refusing the connection shows gImage_failed
# and sends nothing; a modem refusing every write gets each record once,
# the log counts them and, no item restored, the picture is gImage_failed; a restore while a
# flashing holds the lock shows gImage_failed and says why.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools
host_pictures
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}

ways='stopped refused no-modem refuse-all'
{
    guest_prelude
    cat <<'GUEST'
fota() { nanddump --bb=skipbad -l 0x20000 -f /tmp/out/$1.fota /dev/mtd2 2>/dev/null; }
journal() { if pidof qmi-modem >/dev/null; then qmi-modem journal; fi >/tmp/out/$1.journal; }
# modem WAY: the modem as WAY has it, its journal emptied.
modem() {
    pidof qmi-modem >/dev/null || qmi-modem serve --daemon
    qmi-modem fault none
    qmi-modem fault all none
    qmi-modem clear
    qmi-modem populate
    case $1 in
    stopped) qmi-modem stop ;;
    refused) qmi-modem fault refuse-connect ;;
    no-modem) qmi-modem fault no-modem ;;
    refuse-all) qmi-modem fault all refuse ;;
    esac
}
modem up
step first upgrader backup
upgrader set 2>/dev/null
fota first
for way in stopped refused no-modem refuse-all; do
    modem $way
    step backup-$way upgrader backup
    journal backup-$way
    fota backup-$way
    step backup-$way-get upgrader get
done

# Killed while the backup waits for its answer about 4212.
modem up
qmi-modem fault 4212 silent
rm -f /2ndfile/uplog
upgrader backup >/tmp/out/killed.stdout 2>/tmp/out/killed.stderr &
up=$!
until grep -qx 'get 4212 silent' /tmp/qmi-modem.state.journal; do sleep 0.05; done
kill -9 $(pidof qmi-modem)
wait $up
echo $? >/tmp/out/killed.status
cp /2ndfile/uplog /tmp/out/killed.uplog
fota killed
step killed-get upgrader get

# No whole backup to keep.
flash_erase -q /dev/mtd2 0 0
upgrader set 2>/dev/null
modem stopped
step none upgrader backup
fota none
step none-get upgrader get

# The restores, over the first backup again.
flash_erase -q /dev/mtd2 0 0
nandwrite -q -p /dev/mtd2 /tmp/out/first.fota
for way in stopped refused refuse-all; do
    modem $way
    step restore-$way upgrader restore
    journal restore-$way
done

# A flashing that waits for its input holds the lock.
modem up
mkfifo /tmp/feed
sleep 600 >/tmp/feed &
feeder=$!
upgrader </tmp/feed >/dev/null 2>&1 &
holder=$!
until grep -q 'progress 0' /tmp/notifier.log 2>/dev/null; do sleep 0.05; done
n=$(wc -l </2ndfile/uplog)
upgrader restore >/tmp/out/restore-locked.stdout 2>&1
echo $? >/tmp/out/restore-locked.status
tail -n +$((n + 1)) /2ndfile/uplog >/tmp/out/restore-locked.uplog
journal restore-locked
kill $feeder
wait $holder
echo $? >/tmp/out/holder.status
qmi-modem stop
GUEST
} >check.sh
lab_check --fetch /tmp/oled:frames

expect_step first 0 ''
"$TOOL" nv decode out/first.fota >first.listing || fail "the first backup does not decode"
grep -qx 'trailer: checked' first.listing || fail "the first backup is not checked"
records=$(grep -cE '^[0-9]+ ' first.listing)
[ "$records" -gt 1000 ] || fail "the first backup holds $records records"

# kept NAME REASON: the backup NAME kept the first stream and set the cookie
# again.
kept() {
    cmp -s out/first.fota "out/$1.fota" || fail "the backup $1 changed fota"
    expect_line "out/$1.uplog" "nv backup kept: $2"
    ! grep -q '^hand-over withdrawn' "out/$1.uplog" || fail "the backup $1 withdrew the hand-over"
    expect_line "out/$1.uplog" 'Reset FOTA cookie done.'
    expect_line "out/$1.uplog" 'Set FOTA cookie done.'
    expect_step "$1-get" 0 '43536464\n'
}
for way in $ways; do
    expect_step backup-$way 0 ''
    case $way in
    refuse-all) reason='no item could be read' ;;
    *) reason='the modem connection is not open' ;;
    esac
    kept backup-$way "$reason"
    ! grep -q '^set ' out/backup-$way.journal || fail "the backup $way wrote to the modem"
done
expect_bytes out/backup-stopped.journal ''
[ "$(grep -c ' refused$' out/backup-refuse-all.journal)" = 1141 ] ||
    fail "the modem refused $(grep -c ' refused$' out/backup-refuse-all.journal) reads, not 1141"
expect_line out/backup-refused.journal 'connect rmnet0 refused'

expect_bytes out/killed.status '0\n'
# The item in flight and every one after it got no answer.
dead=$(grep -c '^qmi_client_send_msg_sync rc -' out/killed.uplog)
[ "$dead" -gt 100 ] || fail "only $dead requests failed after the modem was killed"
kept killed "$dead requests got no answer"

expect_step none 0 ''
"$TOOL" nv decode out/none.fota >none.listing || fail "the backup over no whole stream does not decode"
expect_bytes none.listing 'end\ntrailer: checked\n'
[ "$(tail -n 2 out/none.uplog | head -n 1)" = 'hand-over withdrawn: the FOTA cookie is left clear' ] ||
    fail "the backup over no whole stream did not withdraw the hand-over: $(tail -n 3 out/none.uplog)"
! grep -q '^nv backup kept' out/none.uplog || fail "the backup over no whole stream kept something"
expect_step none-get 0 '00000000\n'

expect_step restore-stopped 0 ''
expect_bytes out/restore-stopped.uplog "${START}qmi message library not initialized.nv restore failed: the modem connection is not open\nrestore nv end\nRelease not successful \n"
expect_bytes out/restore-stopped.journal ''
expect_step restore-refused 0 ''
expect_bytes out/restore-refused.uplog "${START}Error: connection not Initialized...Error Code:-5\nnv restore failed: the modem connection is not open\nrestore nv end\nRelease not successful \n"
! grep -q '^set ' out/restore-refused.journal || fail "the restore over a refused connection sent"
expect_step restore-refuse-all 0 ''
sets=$(grep -c '^set .* refused$' out/restore-refuse-all.journal)
[ "$sets" = "$records" ] || fail "the refusing modem got $sets writes, not $records"
[ "$(grep -c '^set ' out/restore-refuse-all.journal)" = "$records" ] || fail "writes the modem took"
tail -n 4 out/restore-refuse-all.uplog >refuse-all.tail
expect_bytes refuse-all.tail \
    "$records of $records items not restored\nnv restore failed: no item restored\nrestore nv end\nQmi client release successful \n"
expect_bytes out/restore-locked.status '0\n'
expect_bytes out/restore-locked.uplog "${START}another upgrader is running\n"
! grep -q '^set ' out/restore-locked.journal || fail "the refused restore sent"
expect_bytes out/holder.status '255\n'

[ "$(ls frames)" = "$(printf 'frame-%04d.pgm\n' 1 2 3 4)" ] || fail "not four frames: $(ls frames)"
for pair in 1:gImage_failed 2:gImage_failed 3:gImage_failed 4:gImage_failed; do
    cmp -s ${pair#*:}.pgm frames/frame-000${pair%%:*}.pgm || fail "frame ${pair%%:*} is not ${pair#*:}"
done
report "absent modem: $records records kept by 5 backups, $dead requests unanswered after the kill"
