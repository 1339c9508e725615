# The stored security floor, recorded by the product itself, on a kept chip
# (lab/run --flash), with a key in /etc/upgrader/keys and "lab" in
# /etc/upgrader/compatible. Boot 1, floor file 5: an image of security
# version 7 flashes and "uncompress" ends 0: the stored floor rises to 7.
# Then the image of 6 is refused by the flashing (255, the cookie clear,
# "fota" byte for byte as before, the line naming the stored 7). An image of
# 9 whose second payload names no partition flashes, but its "uncompress"
# ends 255 after the first payload: the floor stays 7. Boot 2, an older root
# with floor file 3: 6 is still refused (built-in 3, stored 7), by the
# flashing and by "uncompress" over it in "firmware" ("system" kept); 7 (a
# reinstall at the floor) flashes and unpacks, and the floor stays 7.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

host_tools

mkdir -p keys images
release_key keys/release.pem
for v in 6 7 9; do
    mkdir -p "rootfs-$v/etc"
    printf 'security %s\n' "$v" >"rootfs-$v/etc/version"
done
"$TOOL" image create --sign release.key --compatible lab --security-version 6 -o images/sv6.bin \
    "system:compressed,clear:rootfs-6/"
"$TOOL" image create --sign release.key --compatible lab --security-version 7 -o images/sv7.bin \
    "system:compressed,clear:rootfs-7/"
"$TOOL" image create --sign release.key --compatible lab --security-version 9 -o images/sv9.bin \
    "system:compressed,clear:rootfs-9/" "nosuch:compressed:rootfs-9/"

prelude() {
    guest_prelude
    cat <<'GUEST'
out=/tmp/out
firmware=/dev/$(grep '"firmware"' /proc/mtd | cut -d: -f1)
fota=/dev/$(grep '"fota"' /proc/mtd | cut -d: -f1)
policy() { # FLOOR
    rm -rf /etc/upgrader
    mkdir -p /etc/upgrader/keys
    cp /tmp/keys/release.pem /etc/upgrader/keys/
    echo lab >/etc/upgrader/compatible
    printf '%s\n' "$1" >/etc/upgrader/floor
}
dump() { # NAME PARTITION: the whole of it
    nanddump -q --bb=dumpbad -f $out/$1 $2 2>/dev/null
}
# flash NAME IMAGE: "fota" before and after, the cookie after.
flash() {
    dump $1.fota-before $fota
    step $1 "upgrader </tmp/images/$2.bin"
    upgrader get >$out/$1.cookie
    dump $1.fota-after $fota
}
# unpack NAME: "uncompress"; "system" before and after; the stored floor after.
unpack() {
    tar -cf $out/$1.system-before -C /mnt/system .
    step $1 "upgrader uncompress"
    tar -cf $out/$1.system-after -C /mnt/system .
    stored-floor read >$out/$1.floor
}
GUEST
}

chip=$PWD/chip.bin
{
    prelude
    cat <<'GUEST'
policy 5
stored-floor read >$out/blank.floor
flash sv7 sv7
unpack sv7-unpack
cp /mnt/system/etc/version $out/sv7.version
flash sv6 sv6
flash sv9 sv9
unpack sv9-unpack
GUEST
} >boot1.sh
lab_run --no-display --flash "$chip" --file boot1.sh:/tmp/boot1.sh --file images:/tmp/images \
    --file keys:/tmp/keys --fetch /tmp/out:out1 -- sh /tmp/boot1.sh

{
    prelude
    cat <<'GUEST'
policy 3
stored-floor read >$out/kept.floor
flash old-sv6 sv6
unpack old-sv6-unpack
flash old-sv7 sv7
unpack old-sv7-unpack
cp /mnt/system/etc/version $out/old-sv7.version
GUEST
} >boot2.sh
lab_run --no-display --flash "$chip" --file boot2.sh:/tmp/boot2.sh --file images:/tmp/images \
    --file keys:/tmp/keys --fetch /tmp/out:out2 -- sh /tmp/boot2.sh

mkdir -p out
cp out1/* out2/* out/

below() { # NAME VERSION BUILT-IN: refused by the flashing, nothing else touched
    local line="image security version $2 is below the floor 7 (built-in $3, stored 7)"
    expect_step "$1" 255 ''
    expect_bytes "out/$1.cookie" '00000000\n'
    expect_same "out/$1.fota-before" "out/$1.fota-after" "\"fota\" of $1"
    [ "$(sed -n '/^read and write finish$/{n;p;q}' "out/$1.uplog")" = "$line" ] ||
        fail "$1: the refusal does not follow the streaming: $(cat "out/$1.uplog")"
}

# Boot 1: the floor rises after the whole unpack of 7, not after the broken one of 9.
expect_bytes out/blank.floor '0\n'
expect_step sv7 0 ''
expect_bytes out/sv7.cookie '43536464\n'
expect_bytes out/sv7-unpack.status '0\n'
expect_bytes out/sv7.version 'security 7\n'
expect_line out/sv7-unpack.uplog 'stored floor raised from 0 to 7'
expect_bytes out/sv7-unpack.floor '7\n'
below sv6 6 5
expect_step sv9 0 ''
expect_bytes out/sv9-unpack.status '255\n'
expect_line out/sv9-unpack.uplog "can not find partition 'nosuch'"
grep -q 'stored floor' out/sv9-unpack.uplog && fail "the broken unpack of 9 touched the stored floor"
expect_bytes out/sv9-unpack.floor '7\n'

# Boot 2: the older root's floor 3 does not lower the stored 7.
expect_bytes out/kept.floor '7\n'
below old-sv6 6 3
expect_bytes out/old-sv6-unpack.status '255\n'
expect_line out/old-sv6-unpack.uplog "image security version 6 is below the floor 7 (built-in 3, stored 7)"
grep -q 'clear all content\|found a compress' out/old-sv6-unpack.uplog &&
    fail "uncompress went on after the refusal"
expect_same out/old-sv6-unpack.system-before out/old-sv6-unpack.system-after '"system" of the refused 6'
expect_step old-sv7 0 ''
expect_bytes out/old-sv7-unpack.status '0\n'
expect_bytes out/old-sv7.version 'security 7\n'
grep -q 'stored floor' out/old-sv7-unpack.uplog && fail "a reinstall at the floor wrote the stored floor"
expect_bytes out/old-sv7-unpack.floor '7\n'

report "rollback-stored: the stored floor rose to 7 after a whole uncompress and not after a broken one of 9;" \
    "6 refused under floor files 5 and 3 (an older root) across a reboot on the kept chip; 7 reinstalled at the floor"
