# One upgrader at a time, on the device.
#
# Two flashings of different images started together, twice (each image
# once ahead): one must end at once with 255 and "another upgrader is
# running" in the log, the other succeeds; "firmware" then holds the
# winner's image byte for byte (nanddump), the cookie is set, and no block
# of "firmware", "fota" or "scrub" was marked bad.
#
# Then a "set" while a flashing from a pipe runs over a set cookie: "set" is
# refused (status 0, the log line, no "Set FOTA cookie."), and so are
# "uncompress" (255), "backup", "restore" and "clear" (0), the flashing then
# fails on a short input, and the cookie stays as the flashing left it:
# cleared, not set over a part of the image. Last, a FIFO at the lock path
# holds no command: "clear" runs with it as the lock.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}

size=2500000
fed=1048576
"$TOOL" image create --test-size "$size" --test-seed 21 -o a.bin
"$TOOL" image create --test-size "$size" --test-seed 22 -o b.bin
{
    guest_prelude
    cat <<GUEST
bad() { echo "\$(cat /sys/class/mtd/mtd1/bad_blocks) \$(cat /sys/class/mtd/mtd2/bad_blocks) \$(cat /sys/class/mtd/mtd3/bad_blocks)"; }
now() { cut -d' ' -f1 /proc/uptime; }
# run NAME IMAGE: a flashing in the background; its status, end time and
# standard error land in /tmp/out/NAME.*
run() {
    (upgrader </tmp/\$2.bin >/dev/null 2>/tmp/out/\$1.stderr; echo \$? >/tmp/out/\$1.status; now >/tmp/out/\$1.end) &
}
qmi-modem serve --daemon
bad >/tmp/out/bad-before
for round in 1 2; do
    if [ \$round = 1 ]; then first=a second=b; else first=b second=a; fi
    rm -f /2ndfile/uplog
    run r\$round-\$first \$first
    run r\$round-\$second \$second
    wait
    cp /2ndfile/uplog /tmp/out/r\$round.uplog
    nanddump --bb=skipbad -l $(blocks_for "$size") -f /tmp/out/r\$round.dump /dev/mtd1 2>/dev/null
    upgrader get >/tmp/out/r\$round.get
    bad >/tmp/out/r\$round.bad
done

# "set" while a flashing over a set cookie runs, which then fails.
upgrader set
rm -f /2ndfile/uplog /tmp/go
item=/tmp/nv/tmp_upload_upgrade_file_progress
rm -f \$item
mkfifo /tmp/pipe
(head -c $fed /tmp/a.bin; while [ ! -f /tmp/go ]; do sleep 0.1; done) >/tmp/pipe &
upgrader </tmp/pipe >/dev/null 2>/tmp/out/short.stderr &
victim=\$!
for i in \$(seq 600); do
    p=\$({ tr -d '\0' <\$item; } 2>/dev/null)
    [ "\${p:-0}" -ge $((fed * 100 / size - 2)) ] && break
    sleep 0.1
done
echo "\$p" >/tmp/out/short.progress
upgrader set >/tmp/out/set.stdout 2>/tmp/out/set.stderr
echo \$? >/tmp/out/set.status
upgrader get >/tmp/out/during.get
# the other commands that change things, refused alike
for c in uncompress backup restore clear; do
    n=\$(wc -l </2ndfile/uplog)
    upgrader \$c >/tmp/out/\$c.stdout 2>&1
    echo \$? >/tmp/out/\$c.status
    tail -n +\$((n + 1)) /2ndfile/uplog >/tmp/out/\$c.uplog
done
touch /tmp/go
wait \$victim
echo \$? >/tmp/out/short.status
cp /2ndfile/uplog /tmp/out/short.uplog
upgrader get >/tmp/out/after.get
bad >/tmp/out/bad-after
# A FIFO put at the lock path holds no command in open(): it serves as the lock.
rm -f /run/upgrader.lock /2ndfile/uplog
mkfifo /run/upgrader.lock
timeout 20 upgrader clear >/dev/null 2>&1
echo \$? >/tmp/out/fifo.status
cp /2ndfile/uplog /tmp/out/fifo.uplog
rm -f /run/upgrader.lock
qmi-modem stop
GUEST
} >check.sh
lab_check --file a.bin:/tmp/a.bin --file b.bin:/tmp/b.bin

expect_bytes out/bad-before '0 0 0\n'
for round in 1 2; do
    if [ $round = 1 ]; then first=a second=b; else first=b second=a; fi
    s1=$(cat out/r$round-$first.status) s2=$(cat out/r$round-$second.status)
    case "$s1 $s2" in
    "0 255") winner=$first loser=$second ;;
    "255 0") winner=$second loser=$first ;;
    *) fail "round $round: statuses $s1 (image $first) and $s2 (image $second), not one 0 and one 255" ;;
    esac
    [ "$(grep -c '^another upgrader is running$' out/r$round.uplog)" = 1 ] ||
        fail "round $round: not one 'another upgrader is running' in the log"
    [ "$(grep -c '^flash firmware success$' out/r$round.uplog)" = 1 ] ||
        fail "round $round: not one successful flashing in the log"
    [ ! -s "out/r$round-$loser.stderr" ] || fail "round $round: the refused flashing touched the flash"
    # The refused one ended at once: well before the one that flashed.
    ahead=$(awk -v l="$(cat "out/r$round-$loser.end")" -v w="$(cat "out/r$round-$winner.end")" \
        'BEGIN { printf "%.1f", w - l }')
    awk -v d="$ahead" 'BEGIN { exit !(d >= 2) }' ||
        fail "round $round: the refused flashing did not end before the other"
    expect_image_at "out/r$round.dump" "$winner.bin"
    expect_bytes "out/r$round.get" '43536464\n'
    expect_bytes "out/r$round.bad" '0 0 0\n'
    report "round $round: image $winner flashed, image $loser refused $ahead s before the other ended"
done

progress=$(cat out/short.progress)
[ "$progress" -ge 20 ] && [ "$progress" -lt 100 ] ||
    fail "the set ran at progress '$progress', not during the flashing"
expect_bytes out/set.status '0\n'
expect_bytes out/set.stdout ''
expect_bytes out/set.stderr ''
expect_bytes out/during.get '00000000\n'
expect_bytes out/short.status '255\n'
expect_line out/short.uplog 'another upgrader is running'
expect_line out/short.uplog 'Reset FOTA cookie done.'
! grep -q '^Set FOTA cookie' out/short.uplog || fail "the refused set touched the cookie"
grep -q '^read len [0-9]* shorter than firmware len' out/short.uplog ||
    fail "the flashing did not fail on its short input"
expect_bytes out/after.get '00000000\n'
expect_bytes out/bad-after '0 0 0\n'
for c in uncompress backup restore clear; do
    if [ $c = uncompress ]; then status=255; else status=0; fi
    expect_bytes "out/$c.status" '%s\n' "$status"
    expect_bytes "out/$c.stdout" ''
    expect_bytes "out/$c.uplog" "${START}another upgrader is running\n"
done
expect_bytes out/fifo.status '0\n'
expect_bytes out/fifo.uplog "${START}Reset FOTA cookie.\nReset FOTA cookie done.\nsuccess to reset fota\n"
report "set refused at progress $progress; the cookie stays clear after the failed flashing"
