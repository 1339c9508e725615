# The host tool's round trip, in one boot: upgrader-tool packs two folders
# from a manifest into an image; on the device a source that hands over less
# than a page at first fails the flashing as it stands, and succeeds through
# dd ibs=65536 obs=4096 (as upgrader(8) says); "uncompress" unpacks the
# payloads into the jffs2 mounts. Back on the host the dump of "firmware" verifies, inspects
# as the image itself does, lists exactly the files tar listed on the device,
# and the mounts hold the trees as they were packed, modes included.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

mkdir -p src/system/bin src/system/etc/init.d src/system/var/empty src/modem/fw
printf '#!/bin/sh\necho app\n' >src/system/bin/app
chmod 0700 src/system/bin/app # modes are packed as the tree has them
printf 'key=value\n' >src/system/etc/app.conf
chmod 0600 src/system/etc/app.conf
chmod 0755 src/system src/system/bin src/system/etc src/system/etc/init.d src/system/var \
    src/system/var/empty
ln -s ../../bin/app src/system/etc/init.d/S50app
printf 'profile\n' >src/system/.profile
chmod 0644 src/system/.profile
head -c 300000 /dev/urandom >src/modem/fw/modem.bin
printf 'notes\n' >notes.txt
cat >image.list <<'MANIFEST'
# partition  flags             source
system       compressed,clear  src/system
modem        compressed        src/modem
notes        -                 notes.txt
MANIFEST
"$TOOL" image create -m image.list -o image.bin
"$TOOL" image verify image.bin >/dev/null || fail "the tool's image does not verify"
size=$(stat -c %s image.bin)

{
    guest_prelude
    cat <<GUEST
# a slow source: 1000 bytes first, the rest a second later
printf '%s\n' 'head -c 1000 /tmp/image.bin; sleep 1; tail -c +1001 /tmp/image.bin' >/tmp/slow
step direct 'sh /tmp/slow | upgrader'
step dd 'sh /tmp/slow | dd ibs=65536 obs=4096 status=none | upgrader'
step uncompress 'upgrader uncompress'
nanddump --bb=skipbad -l $(blocks_for "$size") -f /tmp/out/firmware.dump /dev/mtd1 2>/dev/null
for part in system modem; do
    (cd /mnt/\$part && find . | sort | while read -r f; do stat -c '%A %n' "\$f"; done) >/tmp/out/\$part.modes
    cp -a /mnt/\$part /tmp/out/\$part
done
GUEST
} >check.sh
lab_check --file image.bin:/tmp/image.bin

# The flashing: a short first read is refused before anything is written;
# through dd the same source flashes.
expect_bytes out/direct.status '255\n'
# (without the modem, the log's first message runs into the next one)
grep -qF 'read header failed len 1000 errno 0' out/direct.uplog || fail "no short first read logged"
expect_bytes out/dd.status '0\n'
expect_line out/dd.uplog 'flash firmware success'
expect_bytes out/uncompress.status '0\n'
expect_bytes out/uncompress.stderr ''

# The dump of "firmware": the image, then the padding of its last block.
expect_image_at out/firmware.dump image.bin
"$TOOL" image verify out/firmware.dump >/dev/null || fail "the dump of firmware does not verify"
shown() { "$TOOL" image inspect "$1" | grep -v -e '^file ' -e '^behind len '; }
shown image.bin >image.inspect
shown out/firmware.dump >dump.inspect
expect_same image.inspect dump.inspect "inspect of the dump"
# inspect's members (lines "  MODE OWNER SIZE DATE TIME PATH [-> TARGET]") are
# the names tar listed while unpacking, system's then modem's
awk '$1 ~ /^[-dlh?][-r][-w][-xsS]/ { print $6 }' image.inspect | sed 's,/$,,' >members
sed 's,^\./,,; s,/$,,' out/uncompress.stdout | grep -v '^\.\?$' >listed
expect_same members listed "tar's listing on the device"
[ "$(grep -c . members)" = 11 ] || fail "inspect lists $(grep -c . members) members, not 11"

# The mounts hold the trees as packed: contents, links, and the modes of the
# tree (the dot file too: the clear keeps dot names, the archive has one).
for part in system modem; do
    diff -r --no-dereference "src/$part" "out/$part" >&2 || fail "/mnt/$part differs from src/$part"
done
cat >system.modes.expected <<'MODES'
drwxr-xr-x .
-rw-r--r-- ./.profile
drwxr-xr-x ./bin
-rwx------ ./bin/app
drwxr-xr-x ./etc
-rw------- ./etc/app.conf
drwxr-xr-x ./etc/init.d
lrwxrwxrwx ./etc/init.d/S50app
drwxr-xr-x ./var
drwxr-xr-x ./var/empty
MODES
expect_same system.modes.expected out/system.modes "the modes in /mnt/system"
