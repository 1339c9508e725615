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
#    ("uncompress error", 255), "system" as it was;
#  - cut: a sound gzip around a tar cut short within a member: refused alike
#    ("can not read payload members");
#  - over: a tmpfs mounted over "/mnt/system": refused ("can not find dev"),
#    both file systems untouched;
#  - link: "/mnt/system" replaced by a symbolic link to a folder (a tmpfs
#    over "/mnt" holding the link): refused, the folder untouched;
#  - userlink: links a local user (uid 1000, through su) made in folders of "system" the
#    user may write to: "pub/newdir" in a folder of mode 1777 and ".cache/new"
#    in the user's own dot folder, which the clear keeps, leading to a folder
#    of root's (fs.protected_symlinks off, as a device's kernel may have it), refused before
#    anything is cleared ("link in the way"), the folder untouched; a link at
#    "pub/f" where the payload puts a file is replaced by that file;
#  - conflict: a GNU tar holding "x" as a file, then "x/y": refused before the
#    clear ("payload conflict"), "system" as it was;
#  - newline: the same with a name holding a line end, "x" LF "flash firmware
#    success", so that the log line would end inside it: written escaped, one
#    line ("payload conflict at '/mnt/system/x\nflash firmware success'");
#  - killed: "uncompress" killed (-9) while tar unpacks: tar and gunzip die
#    with it, and nothing more is unpacked.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
# Fifteen flashings and a payload of 800 files in one boot.
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}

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
# The tool refuses such a payload, so the image is made with the entry written out; its own
# checksum is right, and verify names the payload's fault alone.
"$TOOL" image create --test-entry "system:compressed,clear:68:$(stat -c %s bad.tgz)" \
    --test-blob bad.tgz -o bad.bin
inspected=$("$TOOL" image inspect bad.bin 2>/dev/null || true)
grep -q '^crc .*: ok$' <<<"$inspected" || fail "the image around the bad payload has a wrong checksum"
if "$TOOL" image verify bad.bin 2>verify.err; then fail "the tool passes the bad payload"; fi
grep -q ': offset [0-9]*: entry 0 (system): payload is not a sound gzip tar archive: gzip CRC error' \
    verify.err || fail "verify of the bad payload: $(cat verify.err)"
# A tar cut within bin/app's data, in a sound gzip; the tool refuses it as a payload, so the
# image is made with the entry written out.
head -c 2048 /dev/urandom >src/system/bin/app
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C src/system -cf cut.tar bin etc
head -c 1536 cut.tar | gzip -n >cut.tgz
"$TOOL" image create --test-entry "system:compressed,clear:68:$(stat -c %s cut.tgz)" \
    --test-blob cut.tgz -o cut.bin

# The payloads a local user's links meet, and one that tar cannot unpack.
mkdir -p src/link1/pub/newdir src/link2/.cache/new src/link3/pub
printf 'through' >src/link1/pub/newdir/f
printf 'through' >src/link2/.cache/new/f
printf 'file' >src/link3/pub/f
for n in 1 2 3; do
    tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C src/link$n -czf link$n.tgz .
done
"$TOOL" image create -o link1.bin system:compressed:link1.tgz
"$TOOL" image create -o link2.bin system:compressed,clear:link2.tgz
"$TOOL" image create -o link3.bin system:compressed:link3.tgz
mkdir -p src/conflict1 src/conflict2/x
printf 'file x' >src/conflict1/x
printf 'y' >src/conflict2/x/y
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C src/conflict1 -cf conflict.tar x
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C src/conflict2 -rf conflict.tar x/y
gzip -n <conflict.tar >conflict.tgz
"$TOOL" image create --test-entry "system:compressed,clear:68:$(stat -c %s conflict.tgz)" \
    --test-blob conflict.tgz -o conflict.bin
forged=$'x\nflash firmware success'
mkdir -p src/newline1 "src/newline2/$forged"
printf 'file' >"src/newline1/$forged"
printf 'y' >"src/newline2/$forged/y"
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C src/newline1 -cf newline.tar "$forged"
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C src/newline2 -rf newline.tar "$forged/y"
gzip -n <newline.tar >newline.tgz
"$TOOL" image create --test-entry "system:compressed,clear:68:$(stat -c %s newline.tgz)" \
    --test-blob newline.tgz -o newline.bin
# Enough files that tar takes a while: 800 of 4 KiB, random.
mkdir -p src/big/big
for i in $(seq 800); do head -c 4096 /dev/urandom >src/big/big/f$i; done
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C src/big -czf big.tgz big
"$TOOL" image create -o big.bin system:compressed,clear:big.tgz

LONG=/mnt/$(printf 'l%.0s' $(seq 61)) # 66 characters
CUT=${LONG:0:63}

cat >story.sh <<GUEST
LONG='$LONG'
CUT='$CUT'
GUEST
second_user_prelude >>story.sh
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

# ---- cut: the tar breaks off within a member
snap cut.before /mnt/system
uncompress cut cut.bin
snap cut.after /mnt/system

# ---- over: a tmpfs mounted over the point
snap over.before /mnt/system
mount -t tmpfs none /mnt/system
printf 'top' >/mnt/system/top-file
snap overtop.before /mnt/system
uncompress over good.bin
snap overtop.after /mnt/system
umount /mnt/system
snap over.after /mnt/system

# ---- link: the point a symbolic link to a folder elsewhere
mkdir -p /tmp/victim
printf 'victim' >/tmp/victim/victim-file
snap link.before /tmp/victim
mount -t tmpfs none /mnt
ln -s /tmp/victim /mnt/system
uncompress link good.bin
umount /mnt
snap link.after /tmp/victim

# ---- userlink: a local user's links in folders every user may write to
# This kernel keeps root from following another user's link in a sticky
# folder others may write to (fs.protected_symlinks); a device's kernel may
# not, and it does not help in a folder of the user's own.
cat /proc/sys/fs/protected_symlinks >$out/protected_symlinks
echo 0 >/proc/sys/fs/protected_symlinks
rm -rf /mnt/system/* /mnt/system/.[!.]*
mkdir -p /mnt/system/pub /mnt/system/.cache /root/target
chmod 1777 /mnt/system/pub
chown 1000:1000 /mnt/system/.cache
printf 'stale' >/mnt/system/stale
printf 'victim' >/root/victim
chmod 644 /root/victim
as_user ln -s /root/target /mnt/system/pub/newdir
as_user ln -s /root/target /mnt/system/.cache/new
as_user ln -s /root/victim /mnt/system/pub/f
stat -c '%N %u' /mnt/system/pub/newdir /mnt/system/.cache/new /mnt/system/pub/f >$out/userlink.links
snap userlink.before /mnt/system /root/target
uncompress userlink1 link1.bin
uncompress userlink2 link2.bin
snap userlink.after /mnt/system /root/target
uncompress userlink3 link3.bin
stat -c '%F %u' /mnt/system/pub/f >$out/userlink3.f
cat /mnt/system/pub/f >>$out/userlink3.f
cat /root/victim >$out/userlink3.victim

# ---- conflict: "x" a file, then "x/y"
snap conflict.before /mnt/system
uncompress conflict conflict.bin
snap conflict.after /mnt/system

# ---- newline: a member name holding a line end
snap newline.before /mnt/system
uncompress newline newline.bin
snap newline.after /mnt/system

# ---- killed: "uncompress" killed while tar unpacks
upgrader </tmp/big.bin >/dev/null 2>&1
echo $? >$out/killed.flash
: >/2ndfile/uplog
upgrader uncompress >/dev/null 2>&1 &
pid=$!
n=0
while [ ! -e /mnt/system/big/f1 ] && [ $n -lt 1200 ]; do
    sleep 0.05
    n=$((n + 1))
done
kill -9 $pid
wait $pid
echo $? >$out/killed.status
sleep 1
cat /proc/[0-9]*/comm 2>/dev/null | grep -cxE 'tar|gunzip' >$out/killed.children
first=$(find /mnt/system/big -type f | wc -l)
sleep 2
echo "$first $(find /mnt/system/big -type f | wc -l)" >$out/killed.counts
GUEST

status=0
lab_check --script story.sh --file good.bin:/tmp/good.bin --file bad.bin:/tmp/bad.bin \
    --file cut.bin:/tmp/cut.bin --file link1.bin:/tmp/link1.bin --file link2.bin:/tmp/link2.bin \
    --file link3.bin:/tmp/link3.bin --file conflict.bin:/tmp/conflict.bin --file big.bin:/tmp/big.bin \
    --file newline.bin:/tmp/newline.bin || status=$?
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
for case in decoy long blank nested badgzip cut over link; do
    expect_bytes "out/$case.flash" '0\n'
done
for case in decoy long blank nested over link; do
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

# cut, over, link: refused before anything is cleared
expect_bytes out/cut.status '255\n'
expect_bytes out/cut.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
    "can not read payload members"
same cut
for case in over link; do
    expect_bytes "out/$case.status" '255\n'
    expect_bytes "out/$case.log" "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
        "can not find dev '/dev/mtdblock4'"
    expect_bytes "out/$case.out" ''
    same "$case"
done
same overtop
expect_line out/overtop.after.files '/mnt/system/top-file: top'
expect_line out/link.after.files '/tmp/victim/victim-file: victim'
report "cut: the test said: $(tr '\n' ' ' <out/cut.err)"

# userlink: refused before the clear, the user's links left, root's folder empty
report "userlink: fs.protected_symlinks was $(cat out/protected_symlinks), set to 0 for the case"
expect_line out/userlink.links "'/mnt/system/pub/newdir' -> '/root/target' 1000"
expect_line out/userlink.links "'/mnt/system/.cache/new' -> '/root/target' 1000"
for n in 1 2 3; do
    expect_bytes "out/userlink$n.flash" '0\n'
done
expect_bytes out/userlink1.status '255\n'
expect_bytes out/userlink1.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
    "link in the way at '/mnt/system/pub/newdir'"
expect_bytes out/userlink2.status '255\n'
expect_bytes out/userlink2.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
    "link in the way at '/mnt/system/.cache/new'"
same userlink
expect_line out/userlink.after.files '/mnt/system/stale: stale'
expect_line out/userlink.after.tree '/root/target'
if grep -q '^/root/target/' out/userlink.after.tree; then fail "userlink: a file landed in /root/target"; fi
# A link where the payload puts a file: tar replaces the link, root's file stays.
expect_bytes out/userlink3.status '0\n'
expect_bytes out/userlink3.f 'regular file 0\nfile'
expect_bytes out/userlink3.victim 'victim'

# conflict: refused before the clear
expect_bytes out/conflict.flash '0\n'
expect_bytes out/conflict.status '255\n'
expect_bytes out/conflict.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
    "payload conflict at '/mnt/system/x'"
same conflict

# newline: the name escaped, the log one line per message
expect_bytes out/newline.flash '0\n'
expect_bytes out/newline.status '255\n'
expect_bytes out/newline.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" "$found" \
    "payload conflict at '/mnt/system/x\\nflash firmware success'"
same newline

# killed: tar and gunzip gone with the upgrader, nothing unpacked after
expect_bytes out/killed.flash '0\n'
expect_bytes out/killed.status '137\n'
expect_bytes out/killed.children '0\n'
read -r first later <out/killed.counts
[ "$first" = "$later" ] || fail "killed: tar went on unpacking ($first files, then $later)"
[ "$first" -lt 800 ] || fail "killed: tar had finished before the kill ($first files)"
report "killed: $first of 800 files unpacked when the upgrader was killed, none after"
