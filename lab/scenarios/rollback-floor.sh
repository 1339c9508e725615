# The security floor, in one boot (no modem: each backup is the empty
# stream). With a key in /etc/upgrader/keys, "lab" in /etc/upgrader/compatible
# and 5 in /etc/upgrader/floor, images signed for "lab" with security
# versions 4, 5 and 6 and one with an old (version 1) block: 4 and the old
# block are refused by the flashing with 255, their line right after the
# streaming, the cookie clear (it was set before) and "fota" byte for byte as
# before; "uncompress" over each refused image in "firmware" is refused with
# the same line before anything is cleared, "system" and "firmware" byte for
# byte as before, and so is "set", the cookie as it was; 5 (a reinstall at
# the floor) and 6 flash and unpack. Each floor file the device cannot keep
# refuses the image of 6 before the flash is touched (255, its line, the
# cookie as it was, "fota" as before), and "uncompress" too, "system" as it
# was: "5\r\n", " 5", "-1", 4294967296, an empty file; a folder in the file's
# place (unreadable as a file), a link, one owned by a local user, one the
# user's group can write. Without the floor file the old block passes (floor
# 0); without the key folder a floor file is not read and 4 flashes as ever.
# The stored floor that the two unpacks raise is erased after them: the
# built-in floor alone is on trial here.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

host_tools

mkdir -p keys images
release_key keys/release.pem
for v in 4 5 6 old; do
    mkdir -p "rootfs-$v/etc"
    printf 'security %s\n' "$v" >"rootfs-$v/etc/version"
    "$TOOL" image create -o "unsigned-$v.bin" "system:compressed,clear:rootfs-$v/"
done
for v in 4 5 6; do
    "$TOOL" image sign --key release.key --compatible lab --security-version "$v" \
        -o "images/sv$v.bin" "unsigned-$v.bin"
done
"$TOOL" image sign --key release.key --compatible lab -o images/old.bin unsigned-old.bin
# The host tool's verdict at the device's floor is the device's.
"$TOOL" image verify --key keys/release.pem --compatible lab --floor 5 images/sv5.bin >/dev/null ||
    fail "the host tool refuses the image at the floor"
for v in 4 old; do
    f=images/$([ $v = old ] && echo old || echo sv$v).bin
    "$TOOL" image verify --key keys/release.pem --floor 5 "$f" 2>/dev/null &&
        fail "the host tool passes $f below the floor"
done

{
    guest_prelude
    second_user_prelude
    cat <<'GUEST'
out=/tmp/out
firmware=/dev/$(grep '"firmware"' /proc/mtd | cut -d: -f1)
fota=/dev/$(grep '"fota"' /proc/mtd | cut -d: -f1)
# policy [FLOOR]: the key, the product name "lab" and, when given, the floor file.
policy() {
    rm -rf /etc/upgrader
    mkdir -p /etc/upgrader/keys
    cp /tmp/keys/release.pem /etc/upgrader/keys/
    echo lab >/etc/upgrader/compatible
    [ $# = 0 ] || printf '%b' "$1" >/etc/upgrader/floor
}
# arm: the cookie set whatever "firmware" holds ("set" checks nothing without keys).
arm() {
    [ ! -d /etc/upgrader ] || mv /etc/upgrader /etc/upgrader.aside
    upgrader set >/dev/null 2>&1
    [ ! -d /etc/upgrader.aside ] || mv /etc/upgrader.aside /etc/upgrader
}
dump() { # NAME PARTITION: its first 256 KiB
    nanddump --bb=dumpbad -l 0x40000 -f $out/$1 $2 2>/dev/null
}
# flash NAME IMAGE: over a set cookie; "fota" before and after, the cookie after.
flash() {
    arm
    dump $1.fota-before $fota
    step $1 "upgrader </tmp/images/$2.bin"
    upgrader get >$out/$1.cookie
    dump $1.fota-after $fota
}
# unpack NAME: "uncompress"; "system" and "firmware" before and after.
unpack() {
    tar -cf $out/$1.system-before -C /mnt/system .
    dump $1.firmware-before $firmware
    step $1 "upgrader uncompress"
    tar -cf $out/$1.system-after -C /mnt/system .
    dump $1.firmware-after $firmware
}
# set_over NAME: "set" over a clear cookie; the cookie after.
set_over() {
    upgrader clear >/dev/null 2>&1
    step $1 "upgrader set"
    upgrader get >$out/$1.cookie
}
as_user 'printf "0\n" >/tmp/low-floor'

policy '5\n'
flash sv5 sv5
unpack sv5-unpack
cp /mnt/system/etc/version $out/sv5.version
flash sv6 sv6
unpack sv6-unpack
cp /mnt/system/etc/version $out/sv6.version
# The unpacks raised the stored floor to 6; this story is the built-in
# floor's (rollback-stored is the stored one's), so the stored floor goes
# the way upgrader(8) puts an untrusted one right: its blocks erased.
flash_erase -q $fota 0x380000 4
for image in sv4 old; do
    flash $image $image
    unpack $image-unpack
    set_over $image-set
done

# Floor files the device cannot keep: the image of 6 refused before the flash is touched.
floor_case() { # NAME: the floor file as it is now
    flash $1 sv6
    unpack $1-unpack
}
for form in 'cr:5\r\n' 'blank: 5\n' 'minus:-1\n' 'over:4294967296\n' 'empty:'; do
    policy "${form#*:}"
    floor_case floor-${form%%:*}
done
policy
mkdir /etc/upgrader/floor
floor_case floor-folder
policy
ln -s /tmp/low-floor /etc/upgrader/floor
floor_case floor-link
policy '5\n'
chown 1000:1000 /etc/upgrader/floor
floor_case floor-users
policy '5\n'
chgrp 1000 /etc/upgrader/floor
chmod 664 /etc/upgrader/floor
floor_case floor-group

# No floor file: floor 0, the old block passes. No key folder: the floor file is not read.
policy
flash nofloor-old old
rm -rf /etc/upgrader/keys
printf '5\n' >/etc/upgrader/floor
flash nokeys-sv4 sv4
GUEST
} >story.sh

status=0
lab_check --script story.sh --no-display --file images:/tmp/images --file keys:/tmp/keys || status=$?
expect_status 0 "$status" "the guest script"
[ -d out ] || fail "no results from the device"

release=$("$TOOL" image inspect --json --no-list images/sv5.bin |
    sed -n 's/.*"key_id": "\([0-9a-f]*\)".*/\1/p')
below() { # VERSION: the refusal's line under the floor file's 5
    printf 'image security version %s is below the floor 5 (built-in 5, stored 0)' "$1"
}

# passes NAME: flashed, the cookie set, the signature taken.
passes() {
    expect_step "$1" 0 ''
    expect_bytes "out/$1.cookie" '43536464\n'
    expect_line "out/$1.uplog" 'flash firmware success'
}
for name in sv5 sv6 nofloor-old; do
    passes $name
    expect_line out/$name.uplog "signature ok, key $release"
done
expect_bytes out/sv5-unpack.status '0\n'
expect_bytes out/sv5.version 'security 5\n'
expect_bytes out/sv6-unpack.status '0\n'
expect_bytes out/sv6.version 'security 6\n'
passes nokeys-sv4
grep -q 'signature\|floor' out/nokeys-sv4.uplog && fail "a device without keys looked at a signature or a floor"

# unchanged NAME: "uncompress" refused before anything was cleared, "system"
# and "firmware" byte for byte as before.
unchanged() {
    expect_step "$1" 255 ''
    grep -q 'clear all content\|found a compress' "out/$1.uplog" && fail "$1: uncompress went on after the refusal"
    expect_same "out/$1.system-before" "out/$1.system-after" "\"system\" of $1"
    expect_same "out/$1.firmware-before" "out/$1.firmware-after" "\"firmware\" of $1"
}

# Below the floor: refused after the streaming, before the backup and the cookie.
for v in 4 old; do
    name=$([ $v = old ] && echo old || echo sv$v)
    line=$(below $([ $v = old ] && echo 0 || echo $v))
    expect_step $name 255 ''
    expect_bytes out/$name.cookie '00000000\n'
    expect_same out/$name.fota-before out/$name.fota-after "\"fota\" of $name"
    [ "$(sed -n '/^read and write finish$/{n;p;q}' out/$name.uplog)" = "$line" ] ||
        fail "$name: the refusal does not follow the streaming"
    grep -q 'backup\|Set FOTA' out/$name.uplog && fail "$name: backup or cookie after the refusal"
    unchanged $name-unpack
    expect_line out/$name-unpack.uplog "$line"
    expect_step $name-set 0 ''
    expect_bytes out/$name-set.uplog "${START}begin to check\n$line\nfailed to set fota\n"
    expect_bytes out/$name-set.cookie '00000000\n'
done

# refused NAME LINE: a floor file the device cannot keep, the flash untouched.
refused() {
    expect_step "$1" 255 ''
    expect_line "out/$1.uplog" "$2"
    expect_bytes "out/$1.cookie" '43536464\n'
    expect_same "out/$1.fota-before" "out/$1.fota-after" "\"fota\" of $1"
    grep -q 'Reset FOTA\|read and write finish\|Set FOTA\|flash firmware success' "out/$1.uplog" &&
        fail "$1: the flash was touched after the refusal"
    unchanged "$1-unpack"
    expect_line "out/$1-unpack.uplog" "$2"
}
malformed="'/etc/upgrader/floor' holds no security floor of decimal digits (0 to 4294967295) on one line:"
refused floor-cr "$malformed '5\\r\\n'"
refused floor-blank "$malformed ' 5\\n'"
refused floor-minus "$malformed '-1\\n'"
refused floor-over "$malformed '4294967296\\n'"
refused floor-empty "$malformed ''"
refused floor-folder "'/etc/upgrader/floor' is not a file, not trusted"
refused floor-link "'/etc/upgrader/floor' is a link, not trusted"
refused floor-users "'/etc/upgrader/floor' is not root's, not trusted"
refused floor-group "'/etc/upgrader/floor' is writable by others, not trusted"

report "rollback-floor: floor 5: security versions 5 and 6 flashed and unpacked; 4 and an old block refused by the flashing (255, the cookie clear, \"fota\" kept), by uncompress (\"system\" and \"firmware\" kept) and by set; 9 floor files the device cannot keep refused both before the flash is touched; no floor file passed the old block, no key folder ignored the floor"
