# What a local user (uid 1000, in a world-writable "/tmp" with the sticky
# bit, as on a device) can put in the upgrader's way neither stops nor
# steers it. No modem (it plays no part); a flashing of ten pages publishes
# nine percentages.
#   - The lock is "/run/upgrader.lock", in a folder root alone writes: a
#     file, a FIFO, a link or a folder the user puts at the old place
#     "/tmp/upgrader.lock" changes nothing, "set" works beside each. A lock
#     file at the new place that is not root's is not used: "set" is refused
#     with its line and the cookie stays.
#   - The progress item "/tmp/nv/tmp_upload_upgrade_file_progress", its
#     folder root's but world-writable: a link to a root file, a hard link
#     to one (made by root: this kernel's fs.protected_hardlinks keeps the
#     user from it), a FIFO nobody reads, a folder, a file of the user's: each
#     publication is refused with one line, nothing is written through it
#     (the root file keeps its bytes), the notifier runs every time and the
#     flashing succeeds. The same with the folder the user's own, and with
#     the folder a link of the user's to a folder of theirs.
#   - Then a root folder again: the item is created as root's, mode 0644.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

"$TOOL" image create --test-no-table --test-size $((10 * PAGE)) --test-seed 31 -o image.bin
{
    guest_prelude
    second_user_prelude
    cat <<'GUEST'
item=/tmp/nv/tmp_upload_upgrade_file_progress
printf 'keep me\n' >/root/target
chmod 600 /root/target

# The old lock place, in "/tmp": whatever the user puts there.
for kind in file fifo link folder; do
    rm -rf /tmp/upgrader.lock
    case $kind in
    file) as_user 'touch /tmp/upgrader.lock' ;;
    fifo) as_user 'mkfifo /tmp/upgrader.lock' ;;
    link) as_user 'ln -s /root/target /tmp/upgrader.lock' ;;
    folder) as_user 'mkdir /tmp/upgrader.lock' ;;
    esac
    step old-$kind 'timeout 20 upgrader set'
    ls -ldn /tmp/upgrader.lock | awk '{ print $3, substr($1, 1, 1) }' >/tmp/out/old-$kind.left
done
rm -rf /tmp/upgrader.lock
ls -ldn /run | awk '{ print $3, $1 }' >/tmp/out/run.mode
upgrader clear
: >/run/upgrader.lock
chown 1000:1000 /run/upgrader.lock
step new-theirs 'upgrader set'
upgrader get >/tmp/out/new-theirs.get
rm -f /run/upgrader.lock

# The progress item, its folder root's and world-writable.
chmod 1777 /tmp/nv
for kind in symlink hardlink fifo folder theirs; do
    rm -rf $item
    case $kind in
    symlink) as_user "ln -s /root/target $item" ;;
    # fs.protected_hardlinks keeps the user from making it here; a kernel
    # without it would not, so root makes it in the user's stead.
    hardlink) ln /root/target $item ;;
    fifo) as_user "mkfifo $item" ;;
    folder) as_user "mkdir $item" ;;
    theirs) as_user "printf 'mine' >$item" ;;
    esac
    upgrader clear
    step item-$kind 'timeout 60 upgrader </tmp/image.bin'
    [ $kind != theirs ] || cp $item /tmp/out/theirs
done
rm -rf $item
cp /root/target /tmp/out/target

# The folder itself the user's, or a link of theirs to a folder of theirs.
rm -rf /tmp/nv
as_user 'mkdir /tmp/nv; chmod 755 /tmp/nv'
upgrader clear
step folder-theirs 'upgrader </tmp/image.bin'
ls /tmp/nv >/tmp/out/folder-theirs.left
rm -rf /tmp/nv
as_user 'mkdir /tmp/mine; ln -s /tmp/mine /tmp/nv'
upgrader clear
step folder-link 'upgrader </tmp/image.bin'
ls /tmp/mine >/tmp/out/folder-link.left
rm -rf /tmp/nv /tmp/mine

# A root folder again.
mkdir /tmp/nv
upgrader clear
step root 'upgrader </tmp/image.bin'
ls -ln $item | awk '{ print $3, $1 }' >/tmp/out/root.mode
GUEST
} >check.sh
lab_check --no-display --file image.bin:/tmp/image.bin

expect_bytes out/run.mode '0 drwxr-xr-x\n'
for kind in file fifo link folder; do
    expect_step old-$kind 0 ''
    expect_bytes out/old-$kind.uplog "${START}Set FOTA cookie.\nSet FOTA cookie done.\nsuccess to set fota\n"
done
expect_bytes out/old-file.left '1000 -\n'
expect_bytes out/old-fifo.left '1000 p\n'
expect_bytes out/old-link.left '1000 l\n'
expect_bytes out/old-folder.left '1000 d\n'
expect_step new-theirs 0 ''
expect_bytes out/new-theirs.uplog "${START}lock '/run/upgrader.lock' is not root's\n"
expect_bytes out/new-theirs.get '00000000\n'

# The percentages a flashing of the image publishes: 0, then one after each
# further page but the last (100 is never published).
len=$((10 * PAGE - 12))
progress=$(awk -v len=$len -v page=$PAGE 'BEGIN {
    print "progress 0"
    for (body = 2 * page - 12; body < len; body += page) print "progress " int(body * 100 / len)
}')
published=$(printf '%s\n' "$progress" | wc -l)
# refused STEP PATH WHY: the flashing succeeded, each publication refused
# with the line, the notifier ran for each. The first line runs on behind
# the modem link's message, which has no line end.
refused() {
    expect_step "$1" 0 ''
    expect_bytes "out/$1.notifier" '%s\n' "$progress"
    local line="NVMANAGER: '$2' $3, not written"
    [ "$(grep -oF "$line" "out/$1.uplog" | wc -l)" = "$published" ] ||
        fail "$1: not $published lines '$line' in the log"
    LINE=$line perl -0pe 's/\Q$ENV{LINE}\E\n//g' "out/$1.uplog" >"$1.rest"
    expected_flash_log image.bin '' >expected
    expect_same expected "$1.rest" "$1: the rest of the log"
}
item=/tmp/nv/tmp_upload_upgrade_file_progress
refused item-symlink $item 'is not a file'
refused item-hardlink $item 'has another name'
refused item-fifo $item 'is not a file'
refused item-folder $item 'is not a file'
refused item-theirs $item "is not root's"
expect_bytes out/target 'keep me\n'
expect_bytes out/theirs 'mine'
refused folder-theirs /tmp/nv/ "is not root's"
expect_bytes out/folder-theirs.left ''
refused folder-link /tmp/nv/ 'is not a folder'
expect_bytes out/folder-link.left ''
expect_step root 0 ''
expect_bytes out/root.notifier '%s\n' "$progress"
expect_bytes out/root.mode '0 -rw-r--r--\n'
