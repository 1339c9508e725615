# The upgrade log against a local user (uid 1000), one device. Made under
# umask 0, as a service may run the upgrader, the log is root's with mode
# 0644 and the user cannot append to it; an older log of mode 0666 is given
# 0644 by the next message. Then /2ndfile world-writable (1777, as a careless
# image may have it) and fs.protected_symlinks=0 (a device's kernel may have
# it off): at the log's path a link of the user's to a root-only file, a
# dangling link of theirs, a hard link to the root file (made by root:
# fs.protected_hardlinks keeps the user from it), a FIFO of theirs and a file
# of theirs. Each run ends as without them (255 for a word that is no
# command, at once), nothing is written through or created, each plant is
# left as it was, and the root file keeps its bytes and mode. With the path
# free again the log is made afresh, root's and 0644.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

{
    guest_prelude
    second_user_prelude
    cat <<'GUEST'
log=/2ndfile/uplog
# kept NAME: the path's type, owner and mode, and the bytes of a file there.
kept() {
    ls -ldn $log | awk '{ print $1, $3 }' >/tmp/out/$1.kept
    if [ -f $log ] && [ ! -L $log ]; then cat $log; fi >/tmp/out/$1.bytes
}
umask 000
rm -f $log
step made 'upgrader bogus'
kept made
as_user "echo appended >>$log" 2>/dev/null
echo $? >/tmp/out/append.status
cat $log >/tmp/out/append.log
chmod 666 $log
upgrader bogus
kept older

chmod 1777 /2ndfile
echo 0 >/proc/sys/fs/protected_symlinks
printf 'keep me\n' >/root/target
chmod 600 /root/target
for kind in symlink dangling hardlink fifo theirs; do
    rm -f $log
    case $kind in
    symlink) as_user "ln -s /root/target $log" ;;
    dangling) as_user "ln -s /root/new $log" ;;
    hardlink) ln /root/target $log ;;
    fifo) as_user "mkfifo $log" ;;
    theirs) as_user "printf 'mine\n' >$log" ;;
    esac
    timeout 20 upgrader bogus >/tmp/out/$kind.stdout 2>/tmp/out/$kind.stderr
    echo $? >/tmp/out/$kind.status
    kept $kind
done
cp /root/target /tmp/out/target
ls -ln /root/target | awk '{ print $1, $3 }' >/tmp/out/target.mode
[ ! -e /root/new ] || echo created >/tmp/out/new.created
rm -f $log
upgrader bogus
kept afresh
GUEST
} >check.sh
lab_check --no-display

expect_step made 255 ''
expect_bytes out/made.kept '%s\n' '-rw-r--r-- 0'
expect_bytes out/made.bytes "$START"
[ "$(cat out/append.status)" != 0 ] || fail "the user appended to the log"
expect_bytes out/append.log "$START"
expect_bytes out/older.kept '%s\n' '-rw-r--r-- 0'
expect_bytes out/older.bytes "$START$START"

for kind in symlink dangling hardlink fifo theirs; do
    expect_bytes out/$kind.status '255\n'
    expect_bytes out/$kind.stdout ''
    expect_bytes out/$kind.stderr ''
done
expect_bytes out/symlink.kept '%s\n' 'lrwxrwxrwx 1000'
expect_bytes out/dangling.kept '%s\n' 'lrwxrwxrwx 1000'
expect_bytes out/hardlink.kept '%s\n' '-rw------- 0'
expect_bytes out/hardlink.bytes 'keep me\n'
expect_bytes out/fifo.kept '%s\n' 'prw-rw-rw- 1000'
expect_bytes out/theirs.kept '%s\n' '-rw-rw-rw- 1000'
expect_bytes out/theirs.bytes 'mine\n'
expect_bytes out/target 'keep me\n'
expect_bytes out/target.mode '%s\n' '-rw------- 0'
expect_missing out/new.created
expect_bytes out/afresh.kept '%s\n' '-rw-r--r-- 0'
expect_bytes out/afresh.bytes "$START"
