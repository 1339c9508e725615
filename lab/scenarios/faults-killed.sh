# The upgrader killed with -9 in the middle of flashing a 16 MiB image, at 20
# points: after a given number of bytes fed through a pipe (from none to all
# of them without the end of input), while it waits for the modem's answer
# about an item of the NV backup (the first, one in the middle, the second
# part of a long item, the last), and just before it sets the cookie (while
# it opens "scrub" for that). Half the trials start with the cookie clear,
# half with it set by the complete flashing before (of the other of two
# images, so that "firmware" shows how far the killed one got). After each
# kill: "get", what "firmware" and "fota" hold; then the same image is
# flashed to its end, which must succeed with the cookie set and the bytes
# right. A trial is safe when the cookie is clear unless "firmware" holds a
# whole image, "fota" the whole backup stream and the cookie is set.
# Prints every trial and "killed: N/20 safe"; fails unless all are safe.
#
# The trials run on two devices at once (ten each, the images alternating on
# each device), which halves the time.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools
export LAB_TIMEOUT=${LAB_TIMEOUT:-600}

M=1048576
"$TOOL" image create --test-size 16M --test-seed 51 -o P.bin
"$TOOL" image create --test-size 16M --test-seed 52 -o Q.bin
md5sum <P.bin | cut -d' ' -f1 >P.md5
md5sum <Q.bin | cut -d' ' -f1 >Q.md5

# number, what kills it (bytes fed / item the modem is silent about / the
# cookie's opening), and the cookie before the flashing.
cat >trials <<EOF
1 bytes 0 set
2 bytes $PAGE set
3 bytes $BLOCK clear
4 bytes $((M + 777)) clear
5 bytes $((5 * M / 2)) set
6 bytes $((4 * M + 1)) clear
7 bytes $((6 * M)) set
8 bytes $((15 * M / 2)) clear
9 bytes $((9 * M + 3333)) set
10 bytes $((21 * M / 2)) clear
11 bytes $((12 * M)) set
12 bytes $((27 * M / 2 + 55)) clear
13 bytes $((15 * M)) set
14 bytes $((16 * M - 1)) clear
15 bytes $((16 * M)) set
16 item 550 clear
17 item 20274 set
18 item 54974 clear
19 item 20848 clear
20 cookie - set
EOF

cat >check.sh <<'GUEST'
mkdir -p /tmp/out
journal=/tmp/qmi-modem.state.journal
# sum DEVICE BLOCKS: md5 of the first BLOCKS erase blocks (no bad blocks here).
. /etc/lab/chip.env
sum() { dd if=$1 bs=$CHIP_BLOCK_SIZE count=$2 2>/dev/null | md5sum | cut -d' ' -f1; }
firmware() {
    s=$(sum /dev/mtd1 128)
    if [ "$s" = "$(cat /tmp/P.md5)" ]; then echo P
    elif [ "$s" = "$(cat /tmp/Q.md5)" ]; then echo Q
    else echo mixed; fi
}
stream() { if [ "$(sum /dev/mtd2 1)" = "$(cat /tmp/out/stream.md5)" ]; then echo whole; else echo other; fi; }
cookie() { c=$(upgrader get 2>/dev/null); echo "${c:--}"; }
# alive PID: the upgrader PID has not ended (a zombie has no wchan).
alive() { [ -d /proc/$1 ] && [ "$(cut -d' ' -f3 /proc/$1/stat)" != Z ]; }
# sleeping_in PID WCHAN: PID sleeps in the kernel function WCHAN.
sleeping_in() {
    [ "$(cat /proc/$1/wchan 2>/dev/null)" = "$2" ] && [ "$(cut -d' ' -f3 /proc/$1/stat)" = S ]
}

qmi-modem serve --daemon
qmi-modem dump >/tmp/out/modem.dump
rm -rf /2ndfile
upgrader </tmp/Q.bin 2>/dev/null
echo $? >/tmp/out/first.status
mkdir /2ndfile
dd if=/dev/mtd2 bs=$CHIP_BLOCK_SIZE count=1 of=/tmp/out/stream.block 2>/dev/null
md5sum </tmp/out/stream.block | cut -d' ' -f1 >/tmp/out/stream.md5
cookie >/tmp/out/first.cookie
mkfifo /tmp/feed

i=0
while read -r n kind arg start; do
    i=$((i + 1))
    if [ $((i % 2)) = 1 ]; then image=P; else image=Q; fi
    [ "$start" = set ] || upgrader clear 2>/dev/null
    before=$(cookie)
    rm -f /2ndfile/uplog /tmp/fed
    : >$journal
    t0=$(cut -d' ' -f1 /proc/uptime)
    case $kind in
    bytes)
        upgrader </tmp/feed >/dev/null 2>&1 &
        up=$!
        { head -c "$arg" /tmp/$image.bin; : >/tmp/fed; exec sleep 1000; } >/tmp/feed &
        feeder=$!
        # All bytes in the pipe and the pipe empty: every byte was read.
        until [ -e /tmp/fed ] && sleeping_in $up pipe_read; do alive $up && sleep 0.05 || break; done
        ;;
    item)
        qmi-modem fault "$arg" silent
        upgrader </tmp/$image.bin >/dev/null 2>&1 &
        up=$!
        until grep -qx "get $arg silent" $journal; do alive $up && sleep 0.05 || break; done
        ;;
    cookie)
        upgrader </tmp/$image.bin >/dev/null 2>&1 &
        up=$!
        # Once the backup has begun, "scrub" becomes a pipe nobody writes:
        # opening it to set the cookie waits.
        until grep -q '^get ' $journal; do alive $up && sleep 0.05 || break; done
        mv /dev/mtd3 /dev/mtd3.real
        mkfifo /dev/mtd3
        until sleeping_in $up wait_for_partner; do alive $up && sleep 0.05 || break; done
        ;;
    esac
    kill -9 $up
    wait $up
    killed=$?
    case $kind in
    bytes) kill $feeder; wait $feeder ;;
    item) qmi-modem fault "$arg" none ;;
    cookie) rm /dev/mtd3; mv /dev/mtd3.real /dev/mtd3 ;;
    esac
    t1=$(cut -d' ' -f1 /proc/uptime)
    last=$(tail -n 1 /2ndfile/uplog)
    after="$(cookie) $(firmware) $(stream)"
    # Without its log folder the upgrader logs nothing and does all else
    # alike: the flashings to the end take half the time.
    rm -rf /2ndfile
    upgrader </tmp/$image.bin >/dev/null 2>&1
    full=$?
    mkdir /2ndfile
    t2=$(cut -d' ' -f1 /proc/uptime)
    echo "$n $kind $arg $start $image $before $killed $after $full $(cookie) $(firmware) $(stream)" \
        "$t0 $t1 $t2 $last" >>/tmp/out/results
done </tmp/trials
qmi-modem stop
GUEST

# Two devices, ten trials each.
pids=()
for part in 1 2; do
    awk -v part=$part 'NR % 2 == part % 2' trials >trials.$part
    lab_check --out out.$part --file P.bin:/tmp/P.bin --file Q.bin:/tmp/Q.bin --file P.md5:/tmp/P.md5 \
        --file Q.md5:/tmp/Q.md5 --file trials.$part:/tmp/trials >run.$part.out 2>run.$part.err &
    pids+=($!)
done
for part in 1 2; do
    status=0
    wait "${pids[$((part - 1))]}" || status=$?
    [ $status = 0 ] || {
        tail -n 20 run.$part.err >&2
        fail "device $part: status $status"
    }
    expect_bytes out.$part/first.status '0\n'
    expect_bytes out.$part/first.cookie '43536464\n'
    # The stream every complete flashing leaves, checked once here.
    expected_listing out.$part/modem.dump >expected.listing
    "$TOOL" nv decode out.$part/stream.block >stream.listing || fail "the stream does not decode"
    expect_same expected.listing stream.listing "the backup stream"
done
sort -n out.1/results out.2/results >results
[ "$(wc -l <results)" = 20 ] || fail "not 20 trials: $(wc -l <results)"

safe=0
row() { report "$(printf '%-3s %-28s %-6s %-5s | %-8s %-8s %-5s | %-13s | %-6s | %s' "$@")"; }
row trial 'killed at' cookie image get firmware fota 'then to end' '' 'last log line'
while read -r n kind arg start image before killed get firmware fota full get2 firmware2 fota2 \
    _ t1 t2 last; do
    case $kind in
    bytes) at="$arg bytes" ;;
    item) at="reading item $arg" ;;
    cookie) at="opening scrub for the cookie" ;;
    esac
    case $start:$before in
    set:43536464 | clear:00000000) ;;
    *) fail "trial $n: the cookie before was $before, not $start" ;;
    esac
    [ "$killed" = 137 ] || fail "trial $n: the upgrader ended with $killed before the kill"
    case $kind:$last in
    bytes:* | "item:qmi_get_nv $arg len "* | "cookie:Set FOTA cookie.") ;;
    *) fail "trial $n: killed elsewhere than meant, after the log line '$last'" ;;
    esac
    if [ "$get" != 43536464 ] || { [ "$firmware" != mixed ] && [ "$fota" = whole ]; }; then
        safe=$((safe + 1))
        verdict=safe
    else
        verdict=UNSAFE
    fi
    [ "$full" = 0 ] && [ "$get2" = 43536464 ] && [ "$firmware2" = "$image" ] && [ "$fota2" = whole ] ||
        fail "trial $n: the flashing to the end gave status $full, cookie $get2, firmware $firmware2, fota $fota2"
    case $firmware in
    "$image") held=new ;;
    mixed) held=mixed ;;
    *) held=old ;;
    esac
    row "$n" "$at" "$start" "$image" "$get" "$held" "$fota" \
        "$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "ok in %4.1f s", b - a }')" "$verdict" "$last"
done <results
report "killed: $safe/20 safe"
[ $safe = 20 ] || fail "a killed flashing left the cookie set over an incomplete image or stream"
