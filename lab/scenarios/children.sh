# What the programs the upgrader runs inherit from it. A notifier, a cfg
# and a tar put first on PATH record, on each call, the umask they were
# given, where their standard input leads, how many bytes they can read
# from it, and every further descriptor they hold (tar then runs busybox's).
# The flashing of an image with a gzip-tar payload for "system" and 300000
# bytes of fill is fed through a pipe (a notifier that read the pipe would
# eat image bytes) under umask 027, with the modem up (its socket open);
# "uncompress" and "restore" the same, their standard input a file. Each
# program must get /dev/null as standard input (nothing to read), umask
# 0027, and no descriptor of the upgrader (no /dev/mtdN, no socket, no log,
# no lock) but those a tar is given by name (/proc/self/fd/N); the flashing
# must store the image whole and "uncompress" unpack the payload.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

mkdir -p tree/folder
printf 'one\n' >tree/one
printf 'two\n' >tree/folder/two
size=300000
"$TOOL" image create --test-size $size --test-seed 41 -o image.bin system:compressed,clear:tree/
{
    guest_prelude
    cat <<'GUEST'
mkdir -p /tmp/bin
# The records on a tmpfs below "/mnt/system": the unpacking tar may write
# nowhere else (the clear leaves another file system alone).
mkdir -p /mnt/system/.lab
mount -t tmpfs none /mnt/system/.lab
for program in notifier cfg tar; do
    # The listing is taken by ls; ash keeps its standard output at another
    # number while ls writes into the file, and that copy is not the
    # upgrader's.
    cat >/tmp/bin/$program <<PROGRAM
#!/bin/sh
out=\$(readlink /proc/\$\$/fd/1)
ls -l /proc/\$\$/fd >/mnt/system/.lab/fds.\$\$
echo "call $program \$*" >>/mnt/system/.lab/children.log
echo "umask \$(umask)" >>/mnt/system/.lab/children.log
echo "input \$(head -c 4096 | wc -c)" >>/mnt/system/.lab/children.log
named=" \$(echo "\$*" | grep -o '/proc/self/fd/[0-9]*' | sed 's|.*/||' | tr '\\n' ' ')"
awk -v named="\$named" -v out="\$out" 'NF == 11 && \$9 != 1 && \$9 != 2 && (\$9 == 0 || \$11 != out) &&
    \$11 != "/tmp/bin/$program" && !index(named, " " \$9 " ") { print "descriptor", \$9, \$11 }' \
    /mnt/system/.lab/fds.\$\$ >>/mnt/system/.lab/children.log
rm /mnt/system/.lab/fds.\$\$
[ $program != tar ] || exec busybox tar "\$@"
PROGRAM
    chmod 755 /tmp/bin/$program
done
export PATH=/tmp/bin:$PATH
qmi-modem serve --daemon
step flash 'umask 027; cat /tmp/image.bin | upgrader'
nanddump --bb=skipbad -l 393216 -f /tmp/out/firmware.dump /dev/mtd1 2>/dev/null
cp /mnt/system/.lab/children.log /tmp/out/flash.children
rm /mnt/system/.lab/children.log
step uncompress 'umask 027; upgrader uncompress </tmp/image.bin'
cp /mnt/system/.lab/children.log /tmp/out/uncompress.children
cp /mnt/system/folder/two /tmp/out/two
rm /mnt/system/.lab/children.log
step restore 'umask 027; upgrader restore </tmp/image.bin'
cp /mnt/system/.lab/children.log /tmp/out/restore.children
qmi-modem stop
GUEST
} >check.sh
lab_check --file image.bin:/tmp/image.bin

expect_step flash 0 ''
expect_image_at out/firmware.dump image.bin
expect_bytes out/uncompress.status '0\n'
expect_bytes out/two 'two\n'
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
    ! grep '^descriptor' "$1" | grep -vx 'descriptor 0 /dev/null' | sort | uniq -c | sed 's/^/  /' >&2 ||
        fail "$1: descriptors of the upgrader"
}
inherited out/flash.children 100
inherited out/uncompress.children 2
inherited out/restore.children 2
report "children: 100 notifier calls of a flashing from a pipe, 2 tar calls of uncompress, 2 cfg calls of a restore: /dev/null, umask 0027, no descriptor of the upgrader"
