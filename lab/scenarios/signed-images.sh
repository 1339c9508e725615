# Signed images on the device, in one boot (no modem: each backup is the empty
# stream). Without keys, signed and unsigned images flash as ever. With a key
# in /etc/upgrader/keys and the product name "lab" in /etc/upgrader/compatible,
# the image signed for "lab" flashes and unpacks; each of these is refused
# with 255, its own log line, the cookie clear (it was set before) and "fota"
# byte for byte as before: unsigned, signed by a key the device does not hold,
# its payload changed after signing (the checksum made to match), its block
# cut, bytes after its block, made for another product. An image changed in
# "firmware" after its flashing is refused by "uncompress" with "system" as
# it was. Two keys: an image by the second passes. A garbage key file beside
# the good one: the signed image is refused before the flash is touched, and
# so is "uncompress". "set" verifies the stored image too: the signed one
# passes, the unsigned one is refused, the cookie left as it was (clear, then
# set).
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

host_tools

mkdir -p keys rootfs/etc
for k in release second stranger; do
    openssl genpkey -algorithm ed25519 -out "$k.key" 2>/dev/null
    openssl pkey -in "$k.key" -pubout -out "keys/$k.pem"
done
printf 'not a key\n' >keys/garbage.pem
printf 'signed v2\n' >rootfs/etc/version
# A raw entry beside the packed folder: the byte changed after signing is
# there, so the image keeps its length and its entries.
# The byte is turned into another one (its low bit flipped): a random byte
# written over it would leave it as it was once in 256 runs.
head -c 3000 /dev/urandom >blob
cp blob blob.changed
byte=$(od -An -tu1 -j1500 -N1 blob)
printf "\\$(printf '%03o' $((byte ^ 1)))" | dd of=blob.changed bs=1 seek=1500 conv=notrunc status=none
cmp -s blob blob.changed && fail "the changed blob is the same as the blob"

"$TOOL" image create -o unsigned.bin system:compressed,clear:rootfs/ modem:-:blob
"$TOOL" image create -o changed.unsigned system:compressed,clear:rootfs/ modem:-:blob.changed
covered=$(stat -c %s unsigned.bin)
"$TOOL" image sign --key release.key --compatible lab -o signed.bin unsigned.bin
"$TOOL" image sign --key release.key --compatible other -o other.bin unsigned.bin
"$TOOL" image sign --key stranger.key --compatible lab -o stranger.bin unsigned.bin
"$TOOL" image create --sign second.key --compatible lab -o second.bin \
    system:compressed,clear:rootfs/ modem:-:blob
# The signed image's block behind the changed bytes, and the block cut or followed by more.
{ cat changed.unsigned && tail -c 184 signed.bin; } >changed.bin
head -c $((covered + 100)) signed.bin >cut.bin
{ cat signed.bin && printf 'more bytes'; } >trailing.bin
"$TOOL" image verify --key keys/release.pem --compatible lab signed.bin >/dev/null
"$TOOL" image verify --key keys/release.pem changed.bin 2>/dev/null &&
    fail "the host tool passes the changed image"
mkdir images
mv ./*.bin images/

cat >story.sh <<'GUEST'
out=/tmp/out
firmware=/dev/$(grep '"firmware"' /proc/mtd | cut -d: -f1)
fota=/dev/$(grep '"fota"' /proc/mtd | cut -d: -f1)
policy() { # KEY...: the keys installed, and the product name
    rm -rf /etc/upgrader
    mkdir -p /etc/upgrader/keys
    for k; do cp /tmp/keys/$k.pem /etc/upgrader/keys/; done
    echo lab >/etc/upgrader/compatible
}
# arm: the cookie set whatever "firmware" holds ("set" checks the image
# there only on a device with keys).
arm() {
    [ ! -d /etc/upgrader ] || mv /etc/upgrader /etc/upgrader.aside
    upgrader set >/dev/null 2>&1
    [ ! -d /etc/upgrader.aside ] || mv /etc/upgrader.aside /etc/upgrader
}
# flash NAME IMAGE: over a set cookie; what "fota" held before and after.
flash() {
    arm
    nanddump --bb=dumpbad -l 0x40000 -f $out/$1.fota-before $fota 2>/dev/null
    step $1 "upgrader </tmp/images/$2.bin"
    upgrader get >$out/$1.cookie
    nanddump --bb=dumpbad -l 0x40000 -f $out/$1.fota-after $fota 2>/dev/null
}
GUEST
guest_prelude >>story.sh
cat >>story.sh <<'GUEST'
flash nokey-unsigned unsigned
flash nokey-signed signed

policy release
flash signed signed
step unpack "upgrader uncompress"
cp -a /mnt/system $out/system
step set-signed upgrader set
upgrader get >$out/set-signed.cookie
flash unsigned unsigned
# "set" over the refused image: the cookie as it was, clear and then set.
step set-refused upgrader set
upgrader get >$out/set-refused.cookie
arm
step set-refused-armed upgrader set
upgrader get >$out/set-refused-armed.cookie
for name in stranger changed cut trailing other; do
    flash $name $name
done

# The signed image in "firmware", then changed there as only mtd-utils can.
flash again signed
printf left >/mnt/system/marker
flash_erase $firmware 0 0 >/dev/null 2>&1
nandwrite -p $firmware /tmp/images/changed.bin >/dev/null 2>&1
step stored-changed "upgrader uncompress"
ls -A /mnt/system >$out/stored-changed.system

policy release second
flash second second

policy release garbage
flash garbage signed
step garbage-unpack "upgrader uncompress"
GUEST

status=0
lab_check --script story.sh --no-display --file images:/tmp/images --file keys:/tmp/keys || status=$?
expect_status 0 "$status" "the guest script"
[ -d out ] || fail "no results from the device"

id_of() { # KEY: the key id the device logs, from the signed image's block
    "$TOOL" image inspect --json --no-list "images/$1.bin" |
        sed -n 's/.*"key_id": "\([0-9a-f]*\)".*/\1/p'
}
release=$(id_of signed)
second=$(id_of second)
stranger=$(id_of stranger)

# passes NAME: flashed, the cookie set; the log says nothing about a signature without keys.
passes() {
    expect_step "$1" 0 ''
    expect_bytes "out/$1.cookie" '43536464\n'
    expect_line "out/$1.uplog" 'flash firmware success'
}
passes nokey-unsigned
passes nokey-signed
grep -q signature out/nokey-signed.uplog out/nokey-unsigned.uplog &&
    fail "a device without keys logs a signature"
for name in signed again second; do passes $name; done
expect_line out/signed.uplog "signature ok, key $release"
expect_line out/second.uplog "signature ok, key $second"
expect_step unpack 0 'etc/\netc/version\n'
expect_bytes out/system/etc/version 'signed v2\n'

# refused NAME LINE: 255 with LINE after the image streamed in, the cookie
# clear, "fota" as it was, nothing logged after LINE but the end.
refused() {
    expect_step "$1" 255 ''
    expect_bytes "out/$1.cookie" '00000000\n'
    expect_same "out/$1.fota-before" "out/$1.fota-after" "\"fota\" of $1"
    expect_line "out/$1.uplog" 'read and write finish'
    expect_line "out/$1.uplog" "$2"
    [ "$(sed -n '/^read and write finish$/{n;p;q}' "out/$1.uplog")" = "$2" ] ||
        fail "$1: the refusal does not follow the streaming"
    grep -q 'backup\|Set FOTA' "out/$1.uplog" && fail "$1: backup or cookie after the refusal"
    true
}
digest() { # IMAGE: the SHA-256 of its first COVERED bytes
    head -c "$covered" "images/$1.bin" | sha256sum | cut -d' ' -f1
}
refused unsigned "no signature block at offset $covered: 0 bytes"
refused stranger "signature key $stranger not installed"
refused changed "image digest $(digest changed) differs from the signed $(digest signed)"
refused cut 'signature block cut short: 100 of 184 bytes'
refused trailing 'input goes on after the signature block: 10 bytes after the block'
refused other "image for product 'other', this device is 'lab'"

# "set" verifies the image in "firmware" as "uncompress" does: the signed
# one passes, the unsigned one (followed by the writer's padding) is
# refused with its line, and the cookie stays as it was.
expect_step set-signed 0 ''
expect_bytes out/set-signed.uplog "${START}begin to check\nsignature ok, key $release\nfirmware is ok\nSet FOTA cookie.\nSet FOTA cookie done.\nsuccess to set fota\n"
expect_bytes out/set-signed.cookie '43536464\n'
padding=0
[ $((covered % BLOCK)) != 0 ] || padding=ffffffff
for name in set-refused set-refused-armed; do
    expect_step $name 0 ''
    expect_bytes out/$name.uplog "${START}begin to check\nno signature block at offset $covered: magic $padding\nfailed to set fota\n"
done
expect_bytes out/set-refused.cookie '00000000\n'
expect_bytes out/set-refused-armed.cookie '43536464\n'

# "uncompress" over the changed "firmware": refused before anything is cleared.
expect_step stored-changed 255 ''
expect_line out/stored-changed.uplog "image digest $(digest changed) differs from the signed $(digest signed)"
grep -q 'clear all content\|found a compress' out/stored-changed.uplog &&
    fail "uncompress went on after the refusal"
expect_bytes out/stored-changed.system 'etc\nmarker\n'

# A garbage key file: refused at once, the flash untouched, and so is "uncompress".
expect_step garbage 255 ''
expect_line out/garbage.uplog "key file '/etc/upgrader/keys/garbage.pem' is not an ed25519 public key"
grep -q 'read and write finish\|Reset FOTA' out/garbage.uplog && fail "the garbage key's flashing touched the flash"
expect_bytes out/garbage.cookie '43536464\n'
expect_same out/garbage.fota-before out/garbage.fota-after '"fota" of garbage'
expect_step garbage-unpack 255 ''
expect_line out/garbage-unpack.uplog "key file '/etc/upgrader/keys/garbage.pem' is not an ed25519 public key"
report "signed-images: 2 flashings without keys, 3 signed ones passed, 6 refused, 1 stored image refused by uncompress and twice by set, a garbage key refusing both"
