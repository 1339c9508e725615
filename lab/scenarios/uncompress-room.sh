# "uncompress" refusing, before anything is cleared, what it could not
# finish, in one boot with keys installed late:
#  - big: 18 MiB of random files into the 16 MiB "system": refused ("no room
#    in"), "system" byte for byte as before (every path, each file's size,
#    mode and SHA-256);
#  - dotfill: a local user (uid 1000) fills their own dot folder, which the
#    clear keeps, to about 2.6 MiB free; a sound payload of 3 MiB of random
#    files is refused alike;
#  - text: 18 MiB of text, more than the partition uncompressed, that jffs2's
#    compression fits: unpacked as ever;
#  - links: hard links to a file the clear removes, to "../../etc/passwd",
#    "/etc/passwd", a file of "modem" ("/mnt/modem/readme") and a file in the
#    user's dot folder: each refused ("hard link to no earlier file of the
#    payload"), "system" as it was; a hard link to an earlier member goes in;
#  - setid: a setuid file of root's that the user hard-linked into the dot
#    folder (fs.protected_hardlinks 0) loses its setuid bit when the clear
#    removes root's name, and the user's name is left;
#  - outside: with a key installed, an unsigned image whose payload lies at
#    firmware block 1 is flashed (refused, but written), then a signed image
#    of len 1852 whose entry points at that payload: the flashing passes,
#    "uncompress" refuses the entry before anything is touched.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
export LAB_TIMEOUT=${LAB_TIMEOUT:-600}

host_tools

pack() { # NAME DIR: NAME.tgz of the tree DIR, NAME.bin the image unpacking it into "system", clear
    tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$2" -czf "$1.tgz" .
    "$TOOL" image create -o "$1.bin" "system:compressed,clear:$1.tgz"
}
mkdir -p src/big src/dotfill src/text src/good
for i in $(seq 18); do head -c 1048576 /dev/urandom >src/big/f$i; done
for i in 1 2 3; do head -c 1048576 /dev/urandom >src/dotfill/f$i; done
python3 - <<'PY'
for i in range(1, 7):
    lines = b"".join(b"line %09d of part %d of the system log, nothing to see here\n" % (n, i)
                     for n in range(60000))
    open(f"src/text/t{i}", "wb").write(lines[:3145728])
PY
printf 'app v3' >src/good/app
pack big src/big
pack dotfill src/dotfill
pack text src/text
pack good src/good

# The hard links, each behind a sound file member; "sound" links to it.
python3 - <<'PY'
import io, tarfile
cases = {"removed": "old/sub/app", "climb": "../../etc/passwd", "absolute": "/etc/passwd",
         "modem": "/mnt/modem/readme", "dotfile": ".user/secret", "sound": "bin/app"}
for name, target in cases.items():
    with tarfile.open(f"link-{name}.tgz", "w:gz", format=tarfile.USTAR_FORMAT) as t:
        data = b"app v3"
        f = tarfile.TarInfo("bin/app"); f.size = len(data); f.mode = 0o755
        t.addfile(f, io.BytesIO(data))
        l = tarfile.TarInfo("bin/linked"); l.type = tarfile.LNKTYPE; l.linkname = target
        t.addfile(l)
PY
for name in removed climb absolute modem dotfile sound; do
    "$TOOL" image create --test-entry "system:compressed,clear:68:$(stat -c %s link-$name.tgz)" \
        --test-blob "link-$name.tgz" -o "link-$name.bin"
done

# The image the flashing refuses but writes: its payload at block 1 (131072).
release_key release.pem
mkdir -p src/evil/etc
printf 'owned' >src/evil/etc/owned
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C src/evil -czf evil.tgz etc
evil=$(stat -c %s evil.tgz)
head -c $((131072 - 12 - 2 * 28)) /dev/zero >filler
"$TOOL" image create --test-entry "system:compressed,clear:131072:$evil" --test-blob filler \
    --test-blob evil.tgz -o unsigned.bin
# The signed image: len 1852, its one entry pointing at block 1, the block
# made by hand since the tool signs no such image.
"$TOOL" image create --test-entry "system:compressed,clear:131072:$evil" --test-size 1864 -o outside.raw
python3 - outside.raw release.pem >outside.msg <<'PY'
import hashlib, struct, subprocess, sys
image = open(sys.argv[1], "rb").read()
raw = subprocess.run(["openssl", "pkey", "-pubin", "-in", sys.argv[2], "-outform", "DER"],
                     check=True, capture_output=True).stdout[-32:]
message = struct.pack("<IHHII", 0x42535055, 1, 1, 184, len(image) - 12)
message += hashlib.sha256(raw).digest()[:8] + b"lab".ljust(64, b"\0") + hashlib.sha256(image).digest()
sys.stdout.buffer.write(message)
PY
openssl pkeyutl -sign -rawin -inkey release.key -in outside.msg -out outside.sig
cat outside.raw outside.msg outside.sig >outside.bin
[ "$(stat -c %s outside.bin)" = 2048 ] || fail "the signed image is not one page"
if "$TOOL" image sign --key release.key --compatible lab -o resigned.bin outside.raw 2>sign.err; then
    fail "the tool signs an entry outside the checksummed bytes"
fi
report "image sign: $(cat sign.err)"
if "$TOOL" image verify --key release.pem --compatible lab outside.bin 2>verify.err; then
    fail "the tool passes the signed image with an entry outside its bytes"
fi
mkdir images
mv ./*.bin images/

cat >story.sh <<'GUEST'
GUEST
second_user_prelude >>story.sh
cat >>story.sh <<'GUEST'
out=/tmp/out
mkdir -p $out
S=/mnt/system
# listing NAME: every path of "system", a file's size, mode and SHA-256.
listing() {
    (cd $S && find . | sort | while IFS= read -r f; do
        if [ -f "$f" ] && [ ! -L "$f" ]; then
            echo "$f $(stat -c '%s %a %u' "$f") $(sha256sum <"$f" | cut -c1-64)"
        else
            echo "$f $(stat -c '%F %a %u' "$f")"
        fi
    done) >$out/$1
}
free() { stat -f -c '%a %S' $S | awk '{print $1 * $2}'; }
# uncompress CASE IMAGE: flash the image, then one "uncompress" with a log of its own.
uncompress() {
    upgrader <"/tmp/images/$2.bin" >/dev/null 2>&1
    echo $? >$out/$1.flash
    : >/2ndfile/uplog
    listing $1.before
    upgrader uncompress >$out/$1.out 2>$out/$1.err
    echo $? >$out/$1.status
    cp /2ndfile/uplog $out/$1.log
    listing $1.after
}
rm -rf $S/* $S/.[!.]*
mkdir -p $S/old/sub $S/.user
printf 'old app' >$S/old/sub/app
printf 'stale' >$S/stale
printf 'secret' >$S/.user/secret
chown -R 1000:1000 $S/.user
printf 'modem readme' >/mnt/modem/readme

uncompress big big

# The user's dot folder filled to about 2.6 MiB free.
cat >/tmp/fill.sh <<'FILL'
i=0
while [ "$(stat -f -c '%a %S' /mnt/system | awk '{print $1 * $2}')" -gt 2726297 ]; do
    dd if=/dev/urandom of=/mnt/system/.user/fill$i bs=65536 count=1 2>/dev/null || break
    i=$((i + 1))
done
FILL
as_user sh /tmp/fill.sh
sync
free >$out/dotfill.free
uncompress dotfill dotfill
rm -f $S/.user/fill*

uncompress text text
free >$out/text.free

uncompress good good
for name in removed climb absolute modem dotfile sound; do
    mkdir -p $S/old/sub
    printf 'old app' >$S/old/sub/app
    uncompress link-$name link-$name
done
stat -c '%i %h' $S/bin/app $S/bin/linked >$out/link-sound.inodes

# A setuid file of root's, hard-linked by the user into the dot folder.
cat /proc/sys/fs/protected_hardlinks >$out/protected_hardlinks
echo 0 >/proc/sys/fs/protected_hardlinks
mkdir -p $S/old
printf 'tool' >$S/old/tool
chmod 4755 $S/old/tool
as_user ln $S/old/tool $S/.user/tool
stat -c '%a %h %u' $S/.user/tool >$out/setid.mode-before
uncompress setid good
stat -c '%a %h %u' $S/.user/tool >$out/setid.mode-after

# Keys: the unsigned image refused but written, then the signed one.
mkdir -p /etc/upgrader/keys
cp /tmp/release.pem /etc/upgrader/keys/
echo lab >/etc/upgrader/compatible
upgrader </tmp/images/unsigned.bin >/dev/null 2>&1
echo $? >$out/outside.unsigned
uncompress outside outside
GUEST

status=0
lab_check --script story.sh --no-display --file images:/tmp/images \
    --file release.pem:/tmp/release.pem || status=$?
expect_status 0 "$status" "the guest script"
[ -d out ] || fail "no results from the device"

found="found a compress image for ptn 'system'"
same() { expect_same "out/$1.before" "out/$1.after" "\"system\" of $1"; }
# refused CASE LINE: flashed, 255 with the log ending in LINE, "system" as it was.
refused() {
    expect_bytes "out/$1.flash" '0\n'
    expect_bytes "out/$1.status" '255\n'
    [ "$(tail -n 1 "out/$1.log")" = "$2" ] || fail "$1: the log ends in $(tail -n 1 "out/$1.log")"
    grep -q 'clear all content' "out/$1.log" && fail "$1: cleared"
    same "$1"
}
no_room() { # CASE: the refusal's line, with its figures
    grep -q "^no room in '/mnt/system': the payload takes at least [0-9]* bytes, [0-9]* are free for it$" \
        "out/$1.log" || fail "$1: $(cat "out/$1.log")"
    refused "$1" "$(tail -n 1 "out/$1.log")"
    report "$1: $(tail -n 1 "out/$1.log")"
}
no_room big
report "dotfill: $(cat out/dotfill.free) bytes free before the case"
no_room dotfill
expect_bytes out/text.status '0\n'
report "text: 18 MiB of text unpacked, $(cat out/text.free) bytes free after it"
expect_bytes out/good.status '0\n'
for name in removed climb absolute modem dotfile; do
    refused "link-$name" "hard link to no earlier file of the payload at '/mnt/system/bin/linked'"
done
expect_bytes out/link-sound.status '0\n'
read -r a na b nb <<<"$(tr '\n' ' ' <out/link-sound.inodes)"
[ "$a" = "$b" ] && [ "$na" = 2 ] || fail "link-sound: bin/app and bin/linked are not one file ($a $na, $b $nb)"
expect_bytes out/setid.mode-before '4755 2 0\n'
expect_bytes out/setid.status '0\n'
expect_bytes out/setid.mode-after '755 1 0\n'
report "setid: fs.protected_hardlinks was $(cat out/protected_hardlinks), set to 0; the user's name kept mode 755"
expect_bytes out/outside.unsigned '255\n'
expect_bytes out/outside.flash '0\n'
expect_bytes out/outside.status '255\n'
expect_line out/outside.log "signature ok, key $("$TOOL" image inspect --json --no-list images/outside.bin |
    sed -n 's/.*"key_id": "\([0-9a-f]*\)".*/\1/p')"
expect_line out/outside.log "entry 'system' lies outside the checked bytes 12 to 1864: entry at 12, payload at 131072, $(stat -c %s evil.tgz) bytes"
grep -q "$found" out/outside.log && fail "outside: an entry was looked at"
same outside
grep -q '^./etc/owned' out/outside.after && fail "outside: the unsigned payload was unpacked"
true
