# What the programs the upgrader runs inherit from it. A notifier and a cfg
# put first on PATH record, on each call, the umask they were given, where
# their standard input leads, how many bytes they can read from it, and
# every further descriptor they hold. The flashing is fed through a pipe (a
# notifier that read the pipe would eat image bytes) under umask 027, with
# the modem up (its socket open); "restore" the same, its standard input a
# file. Each program must get /dev/null as standard input (nothing to
# read), umask 0027, and no descriptor of the upgrader: no /dev/mtdN, no
# socket, no log, no lock; and the flashing must store the image whole.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

size=300000
"$TOOL" image create --test-size $size --test-seed 41 -o image.bin
{
    guest_prelude
    cat <<'GUEST'
mkdir -p /tmp/bin
for program in notifier cfg; do
    # The listing is taken by ls, a child: the shell then holds nothing but
    # what it was given and its own script.
    cat >/tmp/bin/$program <<PROGRAM
#!/bin/sh
ls -l /proc/\$\$/fd >/tmp/fds.\$\$
echo "call $program \$*" >>/tmp/children.log
echo "umask \$(umask)" >>/tmp/children.log
echo "input \$(head -c 4096 | wc -c)" >>/tmp/children.log
awk 'NF == 11 && \$9 != 1 && \$9 != 2 && \$11 != "/tmp/bin/$program" { print "descriptor", \$9, \$11 }' \
    /tmp/fds.\$\$ >>/tmp/children.log
rm /tmp/fds.\$\$
PROGRAM
    chmod 755 /tmp/bin/$program
done
export PATH=/tmp/bin:$PATH
qmi-modem serve --daemon
step flash 'umask 027; cat /tmp/image.bin | upgrader'
nanddump --bb=skipbad -l 393216 -f /tmp/out/firmware.dump /dev/mtd1 2>/dev/null
cp /tmp/children.log /tmp/out/flash.children
rm /tmp/children.log
step restore 'umask 027; upgrader restore </tmp/image.bin'
cp /tmp/children.log /tmp/out/restore.children
qmi-modem stop
GUEST
} >check.sh
lab_run --file image.bin:/tmp/image.bin --file check.sh:/tmp/check.sh --fetch /tmp/out:out \
    -- sh /tmp/check.sh

expect_step flash 0 ''
expect_image_at out/firmware.dump image.bin
expect_step restore 0 ''
# inherited LOG CALLS: each of the CALLS calls in LOG got the upgrader's
# umask, /dev/null with nothing to read, and no descriptor of ours.
inherited() {
    local calls
    calls=$(grep -c '^call ' "$1")
    [ "$calls" = "$2" ] || fail "$1: $calls calls, not $2"
    [ "$(grep -cx 'umask 0027' "$1")" = "$2" ] || fail "$1: not every call got umask 0027"
    [ "$(grep -cx 'input 0' "$1")" = "$2" ] || fail "$1: not every call had nothing to read"
    [ "$(grep -cx 'descriptor 0 /dev/null' "$1")" = "$2" ] || fail "$1: not every call read /dev/null"
    # What the guest's shell gave the upgrader besides its standard streams
    # (the step's output files) is not the upgrader's.
    ! grep '^descriptor' "$1" | grep -vx 'descriptor 0 /dev/null' | grep -v ' /tmp/out/' |
        sort | uniq -c | sed 's/^/  /' >&2 ||
        fail "$1: descriptors of the upgrader"
}
inherited out/flash.children 100
inherited out/restore.children 2
report "children: 100 notifier calls of a flashing from a pipe, 2 cfg calls of a restore: /dev/null, umask 0027, no descriptor of the upgrader"
