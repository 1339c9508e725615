# "uncompress" against mount tables that lie, in one boot. Each case flashes
# an image whose "system" payload is flagged compressed and clear, runs
# "uncompress" and lists the folders involved before and after:
#  - decoy: a tmpfs mounted with the device name "/dev/mtdblock4" ahead of
#    the real "system" mount: refused ("can not find dev"), both untouched;
#  - long: "system" mounted at a point of 66 characters: unpacked there, the
#    sibling folder named by its first 63 characters untouched;
#  - blank: "system" mounted at "/mnt/sys tem" ("\040" in /proc/mounts):
#    unpacked there, a folder literally named "sys\040tem" untouched;
#  - nested: "modem" mounted below "/mnt/system": the clear of "system"
#    leaves it and its files alone;
#  - badgzip: a payload whose gzip checksum is broken, inside an image whose
#    own checksum is right: refused by the test before the clear
#    ("uncompress error", 255), "system" as it was.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

host_tools

mkdir -p src/system/bin src/system/etc
printf 'app v3' >src/system/bin/app
printf 'key=new' >src/system/etc/conf
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C src/system -czf system.tgz bin etc
# The same archive with its gzip CRC-32 (the trailer's first four bytes) broken.
cp system.tgz bad.tgz
size=$(stat -c %s bad.tgz)
crc=$(od -An -tu1 -j $((size - 8)) -N1 bad.tgz | tr -d ' ')
# shellcheck disable=SC2059 # the new byte, as an octal escape
printf "$(printf '\\%03o' $(((crc + 1) % 256)))" |
    dd of=bad.tgz bs=1 seek=$((size - 8)) conv=notrunc status=none
if gzip -t bad.tgz 2>/dev/null; then fail "bad.tgz still passes gzip's test"; fi
"$TOOL" image create -o good.bin system:compressed,clear:system.tgz
"$TOOL" image create -o bad.bin system:compressed,clear:bad.tgz
"$TOOL" image verify bad.bin >/dev/null || fail "the image around the bad payload does not verify"

LONG=/mnt/$(printf 'l%.0s' $(seq 61)) # 66 characters
CUT=${LONG:0:63}

cat >story.sh <<GUEST
LONG='$LONG'
CUT='$CUT'
GUEST
cat >>story.sh <<'GUEST'
out=/tmp/out
mkdir -p $out
# snap NAME DIR...: every path below the folders and each file's content.
snap() {
    name=$1
    shift
    find "$@" | sort >$out/$name.tree
    find "$@" -type f | sort | while IFS= read -r f; do printf '%s: %s\n' "$f" "$(cat "$f")"; done \
        >$out/$name.files
}
# uncompress CASE IMAGE: flash the image, then one "uncompress" with a log of its own.
uncompress() {
    upgrader <"/tmp/$2" >/dev/null 2>&1
    echo $? >$out/$1.flash
    : >/2ndfile/uplog
    upgrader uncompress >$out/$1.out 2>$out/$1.err
    echo $? >$out/$1.status
    cp /2ndfile/uplog $out/$1.log
    grep -F mtdblock4 /proc/mounts >$out/$1.mounts
}
fill_system() { # what "system" holds before each case
    mkdir -p /mnt/system/old/sub
    printf 'old app' >/mnt/system/old/sub/app
    printf 'stale' >/mnt/system/stale
}

# ---- decoy: a tmpfs named /dev/mtdblock4, listed ahead of the real mount
fill_system
umount /mnt/system
mkdir -p /mnt/decoy
mount -t tmpfs /dev/mtdblock4 /mnt/decoy
printf 'decoy' >/mnt/decoy/decoy-file
mount -t jffs2 /dev/mtdblock4 /mnt/system
snap decoy.before /mnt/decoy /mnt/system
uncompress decoy good.bin
snap decoy.after /mnt/decoy /mnt/system
umount /mnt/decoy

# ---- long: a mount point of 66 characters, a sibling of its first 63
umount /mnt/system
mkdir -p "$LONG" "$CUT"
printf 'sibling' >"$CUT/sibling-file"
mount -t jffs2 /dev/mtdblock4 "$LONG"
snap long.before "$CUT"
uncompress long good.bin
snap long.after "$CUT"
snap long.system "$LONG"
umount "$LONG"

# ---- blank: "/mnt/sys tem", and a folder literally named "sys\040tem"
mkdir -p '/mnt/sys tem' '/mnt/sys\040tem'
printf 'literal' >'/mnt/sys\040tem/literal-file'
mount -t jffs2 /dev/mtdblock4 '/mnt/sys tem'
fill_system_at() { mkdir -p "$1/old"; printf 'stale' >"$1/stale"; }
fill_system_at '/mnt/sys tem'
snap blank.before '/mnt/sys\040tem'
uncompress blank good.bin
snap blank.after '/mnt/sys\040tem'
snap blank.system '/mnt/sys tem'
umount '/mnt/sys tem'

# ---- nested: "modem" mounted below "/mnt/system"
mount -t jffs2 /dev/mtdblock4 /mnt/system
fill_system
umount /mnt/modem
mkdir -p /mnt/system/modem
mount -t jffs2 /dev/mtdblock5 /mnt/system/modem
mkdir -p /mnt/system/modem/fw
printf 'modem firmware' >/mnt/system/modem/fw/modem.bin
printf 'modem readme' >/mnt/system/modem/readme
snap nested.before /mnt/system/modem
uncompress nested good.bin
snap nested.after /mnt/system/modem
snap nested.system /mnt/system
umount /mnt/system/modem

# ---- badgzip: the payload fails tar's test; "system" stays as it was
fill_system
snap badgzip.before /mnt/system
uncompress badgzip bad.bin
snap badgzip.after /mnt/system
GUEST

status=0
lab_run --file story.sh:/tmp/story.sh --file good.bin:/tmp/good.bin --file bad.bin:/tmp/bad.bin \
    --fetch /tmp/out:out -- sh /tmp/story.sh || status=$?
expect_status 0 "$status" "the guest script"
[ -d out ] || fail "no results from the device"

found="found a compress image for ptn 'system'"
# same CASE: the folders listed before and after the case are alike.
same() {
    for kind in tree files; do
        cmp -s "out/$1.before.$kind" "out/$1.after.$kind" || {
            diff "out/$1.before.$kind" "out/$1.after.$kind" >&2
            fail "$1: the folders changed"
        }
    done
}
# unpacked CASE DIR [PATH...]: DIR holds the payload's tree (and the PATHs) alone.
unpacked() {
    local case=$1 dir=$2
    shift 2
    printf '%s\n' "$dir" "$dir/bin" "$dir/bin/app" "$dir/etc" "$dir/etc/conf" "$@" | sort >expected.tree
    cmp -s expected.tree "out/$case.system.tree" || {
        diff expected.tree "out/$case.system.tree" >&2
        fail "$case: $dir does not hold the payload alone"
    }
    expect_line "out/$case.system.files" "$dir/bin/app: app v3"
}
for case in decoy long blank nested badgzip; do
    expect_bytes "out/$case.flash" '0\n'
done
for case in decoy long blank nested; do
    expect_bytes "out/$case.err" ''
done

# decoy
expect_line out/decoy.mounts '/dev/mtdblock4 /mnt/decoy tmpfs rw,relatime 0 0'
expect_bytes out/decoy.status '255\n'
expect_bytes out/decoy.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
    "can not find dev '/dev/mtdblock4'"
expect_bytes out/decoy.out ''
same decoy
expect_line out/decoy.after.files '/mnt/decoy/decoy-file: decoy'
expect_line out/decoy.after.files '/mnt/system/stale: stale'

# long
expect_bytes out/long.status '0\n'
expect_bytes out/long.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
    "clear all content in '$LONG'"
same long
expect_line out/long.after.files "$CUT/sibling-file: sibling"
unpacked long "$LONG"

# blank
expect_line out/blank.mounts '/dev/mtdblock4 /mnt/sys\040tem jffs2 rw,relatime 0 0'
expect_bytes out/blank.status '0\n'
expect_bytes out/blank.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
    "clear all content in '/mnt/sys tem'"
same blank
expect_line out/blank.after.files '/mnt/sys\040tem/literal-file: literal'
unpacked blank '/mnt/sys tem'

# nested
expect_bytes out/nested.status '0\n'
expect_bytes out/nested.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
    "clear all content in '/mnt/system'"
same nested
expect_line out/nested.after.files '/mnt/system/modem/fw/modem.bin: modem firmware'
unpacked nested /mnt/system /mnt/system/modem /mnt/system/modem/fw \
    /mnt/system/modem/fw/modem.bin /mnt/system/modem/readme

# badgzip
expect_bytes out/badgzip.status '255\n'
expect_bytes out/badgzip.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
    "uncompress error"
expect_bytes out/badgzip.out ''
same badgzip
expect_line out/badgzip.after.files '/mnt/system/stale: stale'
report "badgzip: tar's test said: $(tr '\n' ' ' <out/badgzip.err)"
