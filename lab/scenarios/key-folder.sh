# The key folder fails closed, in one boot (no modem: each backup is the empty
# stream). A local user (uid 1000) has a folder of their own, /tmp/user, with
# a copy of the release key in it. Each of these key folders refuses every
# image before the flash is touched, with 255, its line naming the path and
# the cookie as it was (clear): only release.PEM, only release.pub, only
# .release.pem, an empty folder, release.pem a link to the user's copy, the
# folder a link to the user's folder, release.pem the user's, release.pem
# writable by the user's group, the folder the user's; and the product name
# file "lab\r\n" (shown escaped). Each flashing is of the image signed for
# "lab", which a sound policy passes; the unsigned one is tried with the
# misnamed folders too. "uncompress" over the signed image in "firmware" is
# refused by a misnamed folder the same way, "system" left as it was. A sound
# key beside misnamed files passes, and so does its "uncompress". The dynamic
# loader's own record (LD_DEBUG=files) shows libcrypto loaded only for a key
# file: not by a flashing or an "uncompress" without the key folder, nor under
# a folder that holds no key. With the key but the library moved away, the
# flashing is refused like the rest.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

host_tools

mkdir -p keys rootfs/etc
release_key keys/release.pem
printf 'keyed v1\n' >rootfs/etc/version
"$TOOL" image create -o unsigned.bin system:compressed,clear:rootfs/
"$TOOL" image sign --key release.key --compatible lab -o signed.bin unsigned.bin
mkdir images
mv ./*.bin images/

{
    guest_prelude
    second_user_prelude
    cat <<'GUEST'
out=/tmp/out
as_user 'mkdir /tmp/user && cp /tmp/keys/release.pem /tmp/user/ && mkdir /tmp/user/keys &&
    cp /tmp/keys/release.pem /tmp/user/keys/'
# policy FILE...: a fresh key folder holding these files (a copy of the
# release key each), and the product name "lab".
policy() {
    rm -rf /etc/upgrader
    mkdir -p /etc/upgrader/keys
    for f; do cp /tmp/keys/release.pem "/etc/upgrader/keys/$f"; done
    echo lab >/etc/upgrader/compatible
}
# flash NAME IMAGE: over a clear cookie; the cookie after.
flash() {
    upgrader clear >/dev/null 2>&1
    step $1 "upgrader </tmp/images/$2.bin"
    upgrader get >$out/$1.cookie
}

for f in release.PEM release.pub .release.pem; do
    policy $f
    flash "misnamed$f" signed
    flash "misnamed$f-unsigned" unsigned
done
policy
flash empty signed

policy
ln -s /tmp/user/release.pem /etc/upgrader/keys/release.pem
flash key-link signed

policy
rmdir /etc/upgrader/keys
ln -s /tmp/user/keys /etc/upgrader/keys
flash folder-link signed

policy release.pem
chown 1000:1000 /etc/upgrader/keys/release.pem
flash key-users signed

policy release.pem
chgrp 1000 /etc/upgrader/keys/release.pem
chmod 664 /etc/upgrader/keys/release.pem
flash key-group signed

policy release.pem
chown 1000:1000 /etc/upgrader/keys
flash folder-users signed

policy release.pem
printf 'lab\r\n' >/etc/upgrader/compatible
flash crlf signed

# A sound key beside misnamed files, then "uncompress" under a misnamed folder.
policy release.pem release.PEM .release.pem release.pub
flash sound signed
step unpack "upgrader uncompress"
printf left >/mnt/system/marker
policy release.PEM
step unpack-misnamed "upgrader uncompress"
ls -A /mnt/system >$out/unpack-misnamed.system
cp /mnt/system/etc/version $out/mnt-version

# What the dynamic loader maps (LD_DEBUG=files): libcrypto only for a key to read.
rm -rf /etc/upgrader
upgrader clear >/dev/null 2>&1
step loader-no-folder "LD_DEBUG=files upgrader </tmp/images/unsigned.bin"
step loader-no-folder-unpack "LD_DEBUG=files upgrader uncompress"
policy release.PEM
step loader-no-key "LD_DEBUG=files upgrader </tmp/images/signed.bin"
policy release.pem
step loader-key "LD_DEBUG=files upgrader </tmp/images/signed.bin"
# A device with keys whose libcrypto is gone.
mv /lib/libcrypto.so.3 /tmp/libcrypto.so.3.away
flash loader-gone signed
mv /tmp/libcrypto.so.3.away /lib/libcrypto.so.3
GUEST
} >story.sh

status=0
lab_check --script story.sh --no-display --file images:/tmp/images --file keys:/tmp/keys || status=$?
expect_status 0 "$status" "the guest script"
[ -d out ] || fail "no results from the device"

# refused NAME LINE: 255 with LINE, the cookie still clear, the flash not touched.
refused() {
    expect_step "$1" 255 ''
    expect_bytes "out/$1.cookie" '00000000\n'
    expect_line "out/$1.uplog" "$2"
    grep -q 'Reset FOTA\|read and write finish\|Set FOTA\|flash firmware success' "out/$1.uplog" &&
        fail "$1: the flash was touched after the refusal"
    true
}
no_key="key folder '/etc/upgrader/keys' holds no *.pem key, every image refused"
for f in release.PEM release.pub .release.pem; do
    refused "misnamed$f" "$no_key"
    refused "misnamed$f-unsigned" "$no_key"
done
refused empty "$no_key"
refused key-link "'/etc/upgrader/keys/release.pem' is a link, not trusted"
refused folder-link "'/etc/upgrader/keys' is a link, not trusted"
refused key-users "'/etc/upgrader/keys/release.pem' is not root's, not trusted"
refused key-group "'/etc/upgrader/keys/release.pem' is writable by others, not trusted"
refused folder-users "'/etc/upgrader/keys' is not root's, not trusted"
refused crlf "'/etc/upgrader/compatible' holds a product name with a control character: 'lab\\r\\n'"

expect_step sound 0 ''
expect_bytes out/sound.cookie '43536464\n'
expect_line out/sound.uplog 'flash firmware success'
grep -q '^signature ok, key ' out/sound.uplog || fail "the sound key's flashing logs no signature"

expect_bytes out/unpack.status '0\n'
expect_bytes out/mnt-version 'keyed v1\n'
expect_step unpack-misnamed 255 ''
expect_line out/unpack-misnamed.uplog "$no_key"
grep -q 'clear all content\|found a compress' out/unpack-misnamed.uplog &&
    fail "uncompress went on after the refusal"
expect_bytes out/unpack-misnamed.system 'etc\nmarker\n'
# loaded NAME: the loader's lines of the run name libcrypto.so.3 as opened by the upgrader.
loaded() {
    grep -q '^[[:space:]]*[0-9]*:[[:space:]]*file=libqmi\.so\.1 ' "out/$1.stderr" || fail "$1: no LD_DEBUG lines"
    grep -q '^[[:space:]]*[0-9]*:[[:space:]]*file=libcrypto\.so\.3 .*dynamically loaded by upgrader' "out/$1.stderr"
}
expect_step loader-no-folder 0 ''
expect_bytes out/loader-no-folder-unpack.status '0\n'
for name in loader-no-folder loader-no-folder-unpack; do
    ! loaded $name || fail "$name: libcrypto was loaded without a key folder"
done
expect_step loader-no-key 255 ''
expect_line out/loader-no-key.uplog "$no_key"
! loaded loader-no-key || fail "loader-no-key: libcrypto was loaded for a folder without a key"
expect_step loader-key 0 ''
grep -q '^signature ok, key ' out/loader-key.uplog || fail "loader-key: no signature checked"
loaded loader-key || fail "loader-key: libcrypto was not loaded for the key"
refused loader-gone "can not load libcrypto.so.3 for the signature check (libcrypto.so.3: cannot open shared object file: No such file or directory), every image refused"

report "key-folder: 12 flashings under 9 key folders without a trusted key and 1 under the product name 'lab\\r\\n' refused (255, the cookie clear, the flash untouched); uncompress refused under a misnamed folder; a sound key beside misnamed files passed; libcrypto loaded for a key alone (not without the folder, flashing and uncompress, nor for a folder without a key), and its absence refused the keyed image"
