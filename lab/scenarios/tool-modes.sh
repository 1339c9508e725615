# A root file system as upgrader-tool packs it, unpacked on the device by
# "uncompress": a secret file (0600), a setuid binary (4755), a sticky
# folder (1777), and from a device table owners, a setgid folder, character
# and block devices and a FIFO. The image passes "image verify --device" with
# the lab device's own /proc/mtd and /proc/mounts; on the device the files in
# the jffs2 mount have the modes, owners, types and device numbers of the
# archive.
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

{
    guest_prelude
    cat <<'GUEST'
step flash 'upgrader </tmp/image.bin'
step uncompress 'upgrader uncompress'
cd /mnt/system && find . | sort | while read -r f; do
    stat -c '%A %u %g %t %T %n' "$f"
done >/tmp/out/modes
ls -ln /mnt/system/dev >/tmp/out/dev.ls
GUEST
} >check.sh
lab_run --file image.bin:/tmp/image.bin --file check.sh:/tmp/check.sh --fetch /tmp/out:out \
    -- sh /tmp/check.sh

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
