# A root file system as upgrader-tool packs it, unpacked on the device by
# "uncompress": a secret file (0600), a setuid binary (4755), a sticky
# folder (1777), and from a device table owners, a setgid folder, character
# and block devices and a FIFO. The image passes "image verify --device" with
# the lab device's own /proc/mtd and /proc/mounts; on the device the files in
# the jffs2 mount have the modes, owners, types and device numbers of the
# archive. Then the largest image "--device" lets into "system": 3750 pages
# of random bytes, which jffs2 cannot compress, unpacked whole; beside it, a
# payload made by GNU tar with a hard link and a relative symbolic link,
# which pass the tool's checks, unpacked into "modem" as links.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

mkdir -p rootfs/bin rootfs/etc rootfs/tmp
printf 'root:*:1::::::\n' >rootfs/etc/shadow
printf '#!/bin/sh\necho su\n' >rootfs/bin/su
printf 'plain\n' >rootfs/etc/motd
chmod 0755 rootfs/bin rootfs/etc
chmod 0600 rootfs/etc/shadow
chmod 4755 rootfs/bin/su
chmod 0644 rootfs/etc/motd
chmod 1777 rootfs/tmp
cat >rootfs.table <<'TABLE'
# name         type mode uid  gid  major minor start inc count
/dev           d    755  0    0    -     -     -     -   -
/dev/console   c    600  0    5    5     1     -     -   -
/dev/ttyS      c    660  0    20   4     64    0     1   2
/dev/mtdblock9 b    640  0    6    31    9     -     -   -
/dev/initctl   p    600  0    0    -     -     -     -   -
/etc/motd      f    644  1000 1000 -     -     -     -   -
/srv           d    2775 1000 50   -     -     -     -   -
TABLE
"$TOOL" image create --devtable rootfs.table -o image.bin system:compressed,clear:rootfs
fixtures=$TOP/tests/tool
"$TOOL" image verify --device "$fixtures/lab-device.mtd" --mounts "$fixtures/lab-device.mounts" \
    image.bin >verify.out || fail "the image does not fit the lab device: $(cat verify.out)"
mkdir -p fill links/sub
head -c $((3750 * 4096)) /dev/urandom >fill/blob
printf 'linked\n' >links/sub/a && ln links/sub/a links/b && ln -s sub/a links/c
tar --owner=0 --group=0 --numeric-owner -C links -czf links.tgz ./sub ./b ./c
"$TOOL" image create --device "$fixtures/lab-device.mtd" --mounts "$fixtures/lab-device.mounts" \
    -o full.bin system:compressed,clear:fill modem:compressed,clear:links.tgz

{
    guest_prelude
    cat <<'GUEST'
step flash 'upgrader </tmp/image.bin'
step uncompress 'upgrader uncompress'
cd /mnt/system && find . | sort | while read -r f; do
    stat -c '%A %u %g %t %T %n' "$f"
done >/tmp/out/modes
ls -ln /mnt/system/dev >/tmp/out/dev.ls
step flash-full 'upgrader </tmp/full.bin'
step uncompress-full 'upgrader uncompress'
md5sum /mnt/system/blob | cut -d' ' -f1 >/tmp/out/blob.md5
{ stat -c %h /mnt/modem/b; readlink /mnt/modem/c; } >/tmp/out/links
GUEST
} >check.sh
lab_check --file image.bin:/tmp/image.bin --file full.bin:/tmp/full.bin

expect_bytes out/flash.status '0\n'
expect_bytes out/uncompress.status '0\n'
# mode, owner, group, major and minor (hexadecimal), path
cat >modes.expected <<'MODES'
drwxr-xr-x 0 0 0 0 .
drwxr-xr-x 0 0 0 0 ./bin
-rwsr-xr-x 0 0 0 0 ./bin/su
drwxr-xr-x 0 0 0 0 ./dev
crw------- 0 5 5 1 ./dev/console
prw------- 0 0 0 0 ./dev/initctl
brw-r----- 0 6 1f 9 ./dev/mtdblock9
crw-rw---- 0 20 4 40 ./dev/ttyS0
crw-rw---- 0 20 4 41 ./dev/ttyS1
drwxr-xr-x 0 0 0 0 ./etc
-rw-r--r-- 1000 1000 0 0 ./etc/motd
-rw------- 0 0 0 0 ./etc/shadow
drwxrwsr-x 1000 50 0 0 ./srv
drwxrwxrwt 0 0 0 0 ./tmp
MODES
expect_same modes.expected out/modes "the modes, owners and devices in /mnt/system"
grep -Eq '^crw------- +1 0 +5 +5, +1 ' out/dev.ls || fail "ls -ln of the console: $(cat out/dev.ls)"

expect_bytes out/flash-full.status '0\n'
expect_bytes out/uncompress-full.status '0\n'
expect_bytes out/uncompress-full.stderr ''
expect_bytes out/blob.md5 '%s\n' "$(md5sum <fill/blob | cut -d' ' -f1)"
expect_bytes out/links '2\nsub/a\n'
report "the largest payload --device lets into \"system\", 3750 pages of random bytes, unpacked whole"
