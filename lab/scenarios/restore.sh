# The NV restore end to end, as the device lives it. An image is flashed
# with the modem up (the flashing saves the items into "fota"); two items
# change; "backup" saves them again; then items are changed and deleted (a
# long item with its companion, an id the table holds twice), and "restore"
# brings the modem back to what "backup" saw, item for item, showing
# gImage_100 on the display, pixel for pixel. A broken stream (written with
# flash_erase and nandwrite) sends nothing, not even the records before the
# fault, and shows gImage_failed. Each restore runs "cfg init", the touch and "cfg clear" in
# that order, ends with 0 and leaves exactly the log its stream calls for.
# A restore that restores no item shows gImage_failed: the modem refusing
# every write of a whole backup (each item once, the modem unchanged, "N of
# N items not restored"), every write unanswered (one item, "fault all
# silent") and a stream without items; one item refused of many still shows
# gImage_100.
# Then a restore without the display (about 11 s, still 0, nothing drawn)
# and one whose display appears 3 s late (the wait finds it and draws).
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

# The result pictures as the product holds them (tools/lcd-pictures), and the
# frames the display must save for them.
{
    flock 8 && cmake --build "$TOP/build/lab-tools" -j "$(nproc)" --target pictures
} >pictures.log 2>&1 8>"$LAB_DIR/cache/lab-tools.lock" || {
    tail -n 30 pictures.log >&2
    fail "the pictures do not build"
}
frame_of() {
    perl -e 'binmode STDIN; binmode STDOUT; local $/; my $p = <STDIN>;
die "not a 128 x 128 picture\n" unless length($p) == 8198 && substr($p, 2, 4) eq "\x80\0\x80\0";
print "P5\n128 128\n255\n", pack("C*", map { ($_ >> 4) * 17, ($_ & 15) * 17 } unpack("C*", substr($p, 6)));' \
        <"$TOP/build/lab-tools/pictures/$1.bin"
}
frame_of gImage_100 >success.pgm
frame_of gImage_failed >failed.pgm
! cmp -s success.pgm failed.pgm || fail "the two pictures are the same"

"$TOOL" image create --test-size 300000 --test-seed 11 -o image.bin
# The broken stream: two records, then a tag no restore knows.
printf '550 2 b1b2\n24973 4 01020304\ntag 7\n5479 1 ee\nend\n' >broken.listing
"$TOOL" nv encode broken.listing >broken.stream

# The guest's steps: step (upgrade-common.bash) with the time the command
# took, and what the three device commands left: cfg's own log, the order of
# the touch against the cfg calls, and the touched files (in /tmp/work,
# where the restore runs).
restore_prelude() {
    guest_prelude
    cat <<'GUEST'
mkdir -p /tmp/work /usr/local/bin
cat >/usr/local/bin/cfg <<'CFG'
#!/bin/sh
if [ -e /set ]; then echo "$* after the touch"; else echo "$* before the touch"; fi >>/tmp/cfg-order.log
exec /usr/bin/cfg "$@"
CFG
chmod +x /usr/local/bin/cfg
restore() {
    name=$1
    cd /tmp/work
    t0=$(cut -d' ' -f1 /proc/uptime)
    step "$name" upgrader restore
    t1=$(cut -d' ' -f1 /proc/uptime)
    cd /
    echo "$t0 $t1" >/tmp/out/$name.time
    cp /tmp/cfg.log /tmp/out/$name.cfg
    cp /tmp/cfg-order.log /tmp/out/$name.order
    for f in /set /tmp/work/dm_usb_debug_mode; do
        [ -f "$f" ] && [ ! -s "$f" ] && echo "$f"
    done >/tmp/out/$name.touched
    rm -f /tmp/cfg.log /tmp/cfg-order.log /set /tmp/work/dm_usb_debug_mode
}
GUEST
}

{
    restore_prelude
    cat <<'GUEST'
qmi-modem serve --daemon
step flash 'cat /tmp/image.bin | upgrader'
qmi-modem set 550 a1a2
qmi-modem delete 141
step backup upgrader backup
nanddump --bb=skipbad -l 0x40000 -f /tmp/out/fota.dump /dev/mtd2 2>/dev/null
qmi-modem dump >/tmp/out/backup.dump
qmi-modem set 550 ffff
qmi-modem set 5479 00
qmi-modem delete 1881
qmi-modem delete 24972
qmi-modem delete 54972
qmi-modem set 54973 0102
qmi-modem delete 4174
qmi-modem dump >/tmp/out/changed.dump
restore restored
qmi-modem dump >/tmp/out/restored.dump
flash_erase -q /dev/mtd2 0 1
nandwrite -q -p /dev/mtd2 /tmp/broken.stream
restore broken
qmi-modem dump >/tmp/out/broken.dump
step backup-again upgrader backup
nanddump --bb=skipbad -l 0x40000 -f /tmp/out/again.dump /dev/mtd2 2>/dev/null
qmi-modem fault all refuse
served=$(qmi-modem journal | wc -l)
restore refused-all
qmi-modem journal | tail -n +$((served + 1)) >/tmp/out/refused-all.journal
qmi-modem fault all none
qmi-modem dump >/tmp/out/refused-all.dump
qmi-modem fault 550 refuse
restore refused-one
qmi-modem fault 550 none
flash_erase -q /dev/mtd2 0 0
nandwrite -q -p /dev/mtd2 /tmp/one.stream
qmi-modem fault all silent
restore unanswered
qmi-modem fault all none
flash_erase -q /dev/mtd2 0 0
nandwrite -q -p /dev/mtd2 /tmp/empty.stream
restore empty
qmi-modem stop
GUEST
} >check.sh
printf '550 2 d1d2\nend\n' >one.listing
"$TOOL" nv encode one.listing >one.stream
printf 'end\n' >empty.listing
"$TOOL" nv encode empty.listing >empty.stream
lab_check --file image.bin:/tmp/image.bin --file broken.stream:/tmp/broken.stream \
    --file one.stream:/tmp/one.stream --file empty.stream:/tmp/empty.stream --fetch /tmp/oled:frames

# took NAME: the seconds the restore NAME took.
took() {
    awk '{ printf "%.1f\n", $2 - $1 }' "out/$1.time"
}
# expect_device_commands NAME: cfg saw "init" then "clear", the touch ran
# between them and left its two files.
expect_device_commands() {
    expect_bytes "out/$1.cfg" 'init\nclear\n'
    expect_bytes "out/$1.order" 'init before the touch\nclear after the touch\n'
    expect_bytes "out/$1.touched" '/set\n/tmp/work/dm_usb_debug_mode\n'
}
# restore_log LISTING: the log of a restore of LISTING's records ("ID LEN
# HEX" lines, up to a line that is not one) with the modem up.
restore_log() {
    printf "$START"
    awk '
    function set(id, len) {
        printf "qmi_set_nv %d len %d\nqmi_client_send_msg_sync rc 0 result 0 errno 0\nqmi_put_nv result 0\n", id, len
    }
    $1 !~ /^[0-9]+$/ { exit }
    $1 >= 24972 && $1 <= 24975 {
        half = int($2 / 2)
        print "begin set 24972 long nv"; set($1, half)
        print "begin set 24972 long nv"; set($1 + 30000, $2 - half)
        print "begin set 24972 long nv ok"
        next
    }
    { set($1, $2); print "id:" $1 }' "$1"
    printf 'restore nv end\nQmi client release successful \n'
}

expect_step flash 0 ''
expect_step backup 0 ''
"$TOOL" nv decode --page-size $PAGE out/fota.dump >backup.listing || fail "the backup's stream does not decode"
grep -qx '550 2 a1a2' backup.listing || fail "the backup did not save 550 as changed"
! grep -q '^141 ' backup.listing || fail "the backup saved the deleted 141"
[ "$(grep -c '^4174 ' backup.listing)" = 2 ] || fail "the backup did not save 4174 twice"
! cmp -s out/backup.dump out/changed.dump || fail "the modem did not change"

expect_step restored 0 ''
expect_same out/backup.dump out/restored.dump "the restored modem"
restore_log backup.listing >restored.uplog
expect_same restored.uplog out/restored.uplog "the restore's log"
expect_device_commands restored

expect_step broken 0 ''
expect_same out/restored.dump out/broken.dump "the modem after the broken stream"
# The unknown tag behind the marker and the two records: byte 7 + 9 + 11.
printf "${START}nv backup damaged: unknown tag 7 at byte 27\nrestore nv end\nQmi client release successful \n" \
    >broken.uplog
expect_same broken.uplog out/broken.uplog "the broken restore's log"
expect_device_commands broken

# No item restored: every write refused, each item once, the modem as it
# was; the same with one refused restores the others.
expect_step backup-again 0 ''
"$TOOL" nv decode --page-size $PAGE out/again.dump >again.listing || fail "the second backup does not decode"
items=$(awk '$1 ~ /^[0-9]+$/ && $3 != "-"' again.listing | wc -l)
[ "$items" -gt 1000 ] || fail "the second backup holds $items items"
expect_step refused-all 0 ''
[ "$(grep -c '^set .* refused$' out/refused-all.journal)" = "$items" ] &&
    [ "$(grep -c '^set ' out/refused-all.journal)" = "$items" ] ||
    fail "the refusing modem got $(grep -c '^set ' out/refused-all.journal) writes, not $items refused"
[ "$(grep -c '^qmi_put_nv result -1$' out/refused-all.uplog)" = "$items" ] ||
    fail "not $items refused writes in the log"
tail -n 4 out/refused-all.uplog >refused-all.tail
expect_bytes refused-all.tail "%d of %d items not restored\nnv restore failed: no item restored\nrestore nv end\nQmi client release successful \n" "$items" "$items"
expect_same out/broken.dump out/refused-all.dump "the modem after the refused restore"
expect_device_commands refused-all
expect_step refused-one 0 ''
tail -n 3 out/refused-one.uplog >refused-one.tail
expect_bytes refused-one.tail "1 of %d items not restored\nrestore nv end\nQmi client release successful \n" "$items"
expect_step unanswered 0 ''
tail -n 3 out/unanswered.uplog >unanswered.tail
expect_bytes unanswered.tail 'nv restore failed: 1 of 1 items got no answer\nrestore nv end\nQmi client release successful \n'
expect_step empty 0 ''
expect_bytes out/empty.uplog "${START}nv restore failed: the backup holds no item\nrestore nv end\nQmi client release successful \n"

[ "$(ls frames)" = "$(printf 'frame-%04d.pgm\n' 1 2 3 4 5 6)" ] || {
    ls -l frames >&2
    fail "the display did not get exactly six frames"
}
for pair in 1:success 2:failed 3:failed 4:success 5:failed 6:failed; do
    cmp ${pair#*:}.pgm frames/frame-000${pair%%:*}.pgm >&2 ||
        fail "frame ${pair%%:*} of the display is not the ${pair#*:} picture"
done
echo "restore of $(grep -vcE '^(end|trailer: .*)$' backup.listing) records: $(took restored) s; broken: $(took broken) s"

# Without the display: the restore waits about 11 s, draws nothing and still
# ends with 0, the device commands run.
{
    restore_prelude
    cat <<'GUEST'
qmi-modem serve --daemon
nandwrite -q -p /dev/mtd2 /tmp/small.stream
restore absent
qmi-modem get 550 >/tmp/out/absent.550
qmi-modem stop
GUEST
} >check.sh
printf '550 2 c1c2\nend\n' >small.listing
"$TOOL" nv encode small.listing >small.stream
lab_check --no-display --file small.stream:/tmp/small.stream --fetch /tmp/oled:frames
expect_step absent 0 ''
restore_log small.listing >absent.uplog
expect_same absent.uplog out/absent.uplog "the log of the restore without the display"
expect_bytes out/absent.550 'c1c2\n'
expect_device_commands absent
expect_missing frames
awk '{ exit !($2 - $1 >= 10) }' out/absent.time || fail "without the display the restore took $(took absent) s"
echo "restore without the display: $(took absent) s"

# The display 3 s late, no modem, "fota" erased: the restore fails at once,
# the wait finds the display when it appears and draws gImage_failed.
{
    restore_prelude
    echo 'restore late'
} >check.sh
lab_check --display-after 3 --fetch /tmp/oled:frames
expect_step late 0 ''
expect_bytes out/late.uplog \
    "${START}qmi message library not initialized.nv backup damaged: unknown tag 255 at byte 0\nrestore nv end\nRelease not successful \n"
expect_device_commands late
[ "$(ls frames)" = frame-0001.pgm ] || fail "the late display did not get exactly one frame"
cmp failed.pgm frames/frame-0001.pgm >&2 || fail "the late display did not get gImage_failed"
awk '{ exit !($2 - $1 >= 3) }' out/late.time || fail "the restore drew before the display was there"
echo "restore with the display 3 s late: $(took late) s"
