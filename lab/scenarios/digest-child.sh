# The signed image's digest beside the writer, on the sleeping chip (lab/run
# --chip sleep), in one boot: fed from a pipe that holds the image back
# after its first 64 KiB, the flashing has its digest child (a process of
# the upgrader's own name, its child) at idle priority (SCHED_IDLE, policy 5
# in /proc/PID/stat) while it waits, and passes once the rest comes. Killed
# while it waits, the child's death refuses the image with 255 and its two
# lines right after the streaming, nothing of the backup or the cookie after
# them, and the cookie clear.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

host_tools

release_key release.pem
"$TOOL" image create --test-size 8M --test-seed 33 -o unsigned.bin
"$TOOL" image sign --key release.key -o signed.bin unsigned.bin

cat >story.sh <<'GUEST'
out=/tmp/out
mkdir -p $out
mkdir -p /etc/upgrader/keys
cp /tmp/release.pem /etc/upgrader/keys/
# held NAME: the signed image through a pipe that stops after 64 KiB until
# /tmp/gate is opened; the upgrader's pid in $up.
held() {
    upgrader set >/dev/null 2>&1
    rm -f /tmp/gate /2ndfile/uplog
    mkfifo /tmp/gate
    { head -c 65536 /tmp/signed.bin; cat /tmp/gate >/dev/null; tail -c +65537 /tmp/signed.bin; } |
        upgrader >/dev/null 2>$out/$1.stderr &
    up=$!
}
# digest_child: the pid of the upgrader's child of its own name, waited for
# (at most a minute) once the header is in (the notifier's start for the
# progress 0 before it has the same name for a moment); empty when it never
# came.
digest_child() {
    n=0
    while [ $n -lt 6000 ] && ! grep -q 'mask:' /2ndfile/uplog 2>/dev/null; do
        n=$((n + 1))
        sleep 0.01
    done
    while [ $n -lt 6000 ] && kill -0 $up 2>/dev/null; do
        for p in /proc/[0-9]*; do
            [ "$(cat $p/comm 2>/dev/null)" = upgrader ] || continue
            set -- $(cut -d' ' -f4 $p/stat 2>/dev/null)
            [ "${1:-}" = "$up" ] && { echo ${p#/proc/}; return; }
        done
        n=$((n + 1))
        sleep 0.01
    done
}
finish() { # NAME: the gate opened, the upgrader waited for
    : >/tmp/gate
    wait $up
    echo $? >$out/$1.status
    cp /2ndfile/uplog $out/$1.uplog
    upgrader get >$out/$1.cookie
}

held idle
child=$(digest_child)
echo "${child:-none}" >$out/idle.child
[ -z "$child" ] || cut -d' ' -f41 /proc/$child/stat >$out/idle.policy
finish idle

held killed
child=$(digest_child)
echo "${child:-none}" >$out/killed.child
[ -z "$child" ] || kill -9 $child
finish killed
GUEST

status=0
lab_check --script story.sh --chip sleep --no-display --file signed.bin:/tmp/signed.bin \
    --file release.pem:/tmp/release.pem || status=$?
expect_status 0 "$status" "the guest script"
[ -d out ] || fail "no results from the device"

grep -qx none out/idle.child && fail "the signed flashing had no digest child"
expect_bytes out/idle.policy '5\n'
expect_bytes out/idle.status '0\n'
expect_line out/idle.uplog 'flash firmware success'
grep -q '^signature ok, key ' out/idle.uplog || fail "the signed flashing did not check its signature"
expect_bytes out/idle.cookie '43536464\n'

grep -qx none out/killed.child && fail "the second signed flashing had no digest child"
expect_bytes out/killed.status '255\n'
[ "$(sed -n '/^read and write finish$/{n;p;n;p;q}' out/killed.uplog)" = "image digest process killed by signal 9
can not compute the image digest" ] || {
    sed 's/^/  /' out/killed.uplog >&2
    fail "the killed child's refusal does not follow the streaming"
}
grep -q 'backup\|Set FOTA' out/killed.uplog && fail "backup or cookie after the refusal"
expect_bytes out/killed.cookie '00000000\n'
report "digest-child: the digest child at idle priority (policy $(cat out/idle.policy)) beside a signed flashing that passed; killed, its flashing refused"
