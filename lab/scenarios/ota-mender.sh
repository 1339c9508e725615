# The OTA client fleets run: Debian's mender-client in standalone mode
# installs artifacts of type "upgrader" (integrations/mender, made on the
# host with mender-artifact) that the device's own HTTP server serves. The
# update module flashes the payload while the client downloads it. Boot 1: a
# good artifact: the client's success and its call for a reboot, "firmware"
# holding the image, the cookie set; its rollback clears the cookie. An
# artifact whose image has a wrong mask: the client's failure, nothing
# written, the cookie as it was and the client still on the artifact it had.
# Artifacts the client refuses only once the payload has streamed (and been
# flashed): the payload swapped for another sound image, the manifest's
# checksum changed; the client's failure, the cookie clear, the client still
# on its artifact. The good one again, left for the reboot. Each image's
# "system" payload carries the release file etc/upgrader-release naming its
# artifact. Boot 2, on the same chip, through the lab's update mode, which
# takes the image, and "upgrader uncompress" as the device's boot then runs
# it (the release file unpacked): committed (the module found the header it
# armed and the release file naming the artifact), the client reports its
# name; then, with a key installed in /etc/upgrader/keys, an artifact
# carrying the signed image is installed. Boot 3, through an update mode
# that refuses the image and clears the cookie all the same (the boot does
# not unpack it): the commit fails though the cookie reads clear, on the
# release file naming the running release, and is rolled back, the cookie
# cleared, the client still on the first; the signed one installed again.
# Boot 4, whose update mode does not take it: the commit fails and is rolled
# back, the cookie clear, the client still on the first. Then the signed one
# installed once more and the cookie's block erased by hand, no update mode
# at all: the cookie reads blank, the commit fails and is rolled back.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
. "$(dirname "$0")/download-common.bash"
host_tools
command -v mender-artifact >/dev/null || fail "no mender-artifact on the host (lab/install-deps)"
[ -x "$LAB_DIR/cache/mender/usr/bin/mender" ] || fail "no client tree in lab/cache/mender (lab/build)"

size=1000000
# Six flashings in the first boot: room for a busy machine.
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}
# release NAME: a tree for "system" whose release file names NAME, the
# artifact's name (integrations/mender/README.md).
release() {
    mkdir -p "rootfs-$1/etc"
    echo "$1" >"rootfs-$1/etc/upgrader-release"
}
release release-1
release release-signed
"$TOOL" image create --test-size "$size" --test-seed 11 -o image.bin system:compressed,clear:rootfs-release-1/
# the same image with another mask (its first four bytes)
{ printf '\x00\x00\x00\x00'; tail -c +5 image.bin; } >wrong.bin
artifact() {
    mender-artifact write module-image -T upgrader -n "$1" -t lab -f "$2" -o "$3" >/dev/null ||
        fail "mender-artifact cannot write $3"
}
artifact release-1 image.bin good.mender
artifact release-bad wrong.bin bad.mender

# repack ARTIFACT OUT [IMAGE]: ARTIFACT with its payload's bytes replaced by
# IMAGE's, or without IMAGE with the payload's checksum in the manifest
# changed; version, manifest and header stay, so the client finds the
# mismatch only at the end of the payload's stream.
repack() {
    rm -rf unpacked payload && mkdir -p unpacked payload
    tar -xmf "$1" -C unpacked
    if [ $# -eq 3 ]; then
        cp "$3" payload/image.bin
        tar --format=ustar --owner=0 --group=0 -C payload -cf - image.bin | gzip -n >unpacked/data/0000.tar.gz
    else
        sed -i 's|^[0-9a-f]\{64\}  data/0000/|'"$(printf '%064d' 0)"'  data/0000/|' unpacked/manifest
    fi
    tar --format=ustar -C unpacked -cf "$2" version manifest header.tar.gz data/0000.tar.gz
}
# another sound image (its crc right) with 192 KiB behind its len
"$TOOL" image create --test-size 900000 --test-seed 12 -o other.bin
{ cat other.bin; head -c 196608 /dev/urandom; } >swapped.bin
repack good.mender swapped.mender swapped.bin
repack good.mender checksum.mender
late="swapped checksum"

# The image signed for the product "lab", for the device with the key.
release_key release.pem
# Another release: its own release file, the same size.
"$TOOL" image create --test-size "$size" --test-seed 13 -o image-signed.bin system:compressed,clear:rootfs-release-signed/
"$TOOL" image sign --key release.key --compatible lab -o signed.bin image-signed.bin
artifact release-signed signed.bin signed.mender

# Three boots on one chip (lab/run --flash). The client's state is kept on
# a partition of its own, copied there at the end of each boot and back at
# the next: its database needs shared writable mappings, which jffs2 does
# not give (a device keeps /var/lib/mender on a file system that does).
# Each boot: the client's tree, the modem, the server.
chip=$PWD/chip.bin
boot() { # N LAB_RUN_ARGS... -- GUEST LINES on standard input
    local n=$1
    shift
    {
        guest_prelude
        guest_server
        cat <<GUEST
cp -a /opt/lab-mender/. /
[ ! -d /mnt/data/mender ] || cp -a /mnt/data/mender/. /var/lib/mender/
cp /tmp/*.mender /srv/www/
qmi-modem serve --daemon
printf '%s\n' 'exec mender --no-syslog -l error "\$@"' >/usr/bin/m
chmod +x /usr/bin/m
GUEST
        cat
        echo 'qmi-modem stop'
        echo 'rm -rf /mnt/data/mender && cp -a /var/lib/mender /mnt/data/mender'
    } >boot$n.sh
    local artifacts=()
    for a in *.mender; do artifacts+=(--file "$a:/tmp/$a"); done
    lab_run --flash "$chip" --parts firmware:64M,fota:4M,scrub:1M,system:16M,modem:16M,data:4M \
        --file "$LAB_DIR/cache/mender:/opt/lab-mender" "${artifacts[@]}" \
        --file boot$n.sh:/tmp/boot.sh --fetch "/tmp/out:out$n" "$@" -- sh /tmp/boot.sh
}

# Boot 1: installs, rollbacks and refusals, then the good artifact installed
# and left for the reboot.
boot 1 <<GUEST
upgrader clear >/dev/null
step install 'm install $URL/good.mender'
step get-installed upgrader get
nanddump --bb=skipbad -l $(blocks_for "$size") -f /tmp/out/firmware.dump /dev/mtd1 2>/dev/null
step rollback 'm rollback'
step get-rolled-back upgrader get
step name-rolled-back 'm show-artifact'
step bad 'm install $URL/bad.mender'
step get-bad upgrader get
nanddump --bb=skipbad -l $(blocks_for "$size") -f /tmp/out/firmware-bad.dump /dev/mtd1 2>/dev/null
step name-bad 'm show-artifact'
for late in $late; do
    step \$late "m install $URL/\$late.mender"
    step get-\$late upgrader get
    step name-\$late 'm show-artifact'
done
step again 'm install $URL/good.mender'
step get-again upgrader get
step name-again 'm show-artifact'
GUEST
mv out1 out

# Boot 2, through the update mode, which takes the image, and the boot's
# "uncompress": the commit; then the signed image's artifact installed and
# left for the reboot.
boot 2 --update-mode <<GUEST
cp /tmp/update-mode /tmp/out/update-mode
step before-uncompress 'cat /mnt/system/etc/upgrader-release'
step uncompress 'upgrader uncompress'
step release-committed 'cat /mnt/system/etc/upgrader-release'
step commit 'm commit'
step get-committed upgrader get
step name-committed 'm show-artifact'
mkdir -p /etc/upgrader/keys
cat >/etc/upgrader/keys/release.pem <<'KEY'
$(cat release.pem)
KEY
echo lab >/etc/upgrader/compatible
step signed 'm install $URL/signed.mender'
step get-signed upgrader get
GUEST

# Boot 3, whose update mode refuses the image and clears the cookie: the
# commit fails, the client rolls back; the signed one installed again.
boot 3 --update-mode-refusing <<GUEST
cp /tmp/update-mode /tmp/out/update-mode
step get-refusing upgrader get
step release-refusing 'cat /mnt/system/etc/upgrader-release'
step refusing 'mender --no-syslog -l info commit'
step get-refusing-rolled-back upgrader get
step name-refusing 'm show-artifact'
step signed-again 'm install $URL/signed.mender'
step get-signed-again upgrader get
GUEST

# Boot 4, whose update mode does not take the image: the commit fails, the
# client rolls back.
boot 4 <<GUEST
step get-not-taken upgrader get
step not-taken 'm commit'
step get-refused upgrader get
step name-refused 'm show-artifact'
step blank-install 'm install $URL/signed.mender'
flash_erase -q \$(awk '\$4 == "\\"scrub\\"" { sub(":", "", \$1); print "/dev/" \$1 }' /proc/mtd) 0 0
step get-blank upgrader get
step blank 'mender --no-syslog -l info commit'
step get-blank-rolled-back upgrader get
step name-blank 'm show-artifact'
GUEST

shows() { # STEP: the step's output for a failure message
    sed 's/^/  /' "out/$1.stderr" "out/$1.stdout" >&2
}
for s in install rollback again; do
    [ "$(cat out/$s.status)" = 0 ] || { shows $s; fail "mender's $s ended with $(cat out/$s.status)"; }
done
expect_line out/install.uplog 'flash firmware success'
expect_image_at out/firmware.dump image.bin
"$TOOL" image verify out/firmware.dump >/dev/null || fail "the dump of firmware does not verify"
expect_step get-installed 0 '43536464\n'
expect_step get-rolled-back 0 '00000000\n'

# The wrong mask: the client fails cleanly, nothing is written.
[ "$(cat out/bad.status)" != 0 ] || { shows bad; fail "mender installed the artifact with a wrong mask"; }
grep -q 'level=error msg="Download failed: Update module terminated abnormally' out/bad.stderr ||
    { shows bad; fail "the client did not report the failed download"; }
expect_line out/bad.uplog "mask not match 0"
! grep -q 'Set FOTA cookie' out/bad.uplog || fail "the wrong mask set the cookie"
expect_step get-bad 0 '00000000\n'
cmp -s out/firmware.dump out/firmware-bad.dump || fail "the wrong mask changed firmware"
expect_bytes out/name-bad.status '0\n'
[ "$(cat out/name-bad.stdout)" = "$(cat out/name-rolled-back.stdout)" ] ||
    fail "the failed install changed the client's artifact: $(cat out/name-bad.stdout)"

# Refused after the stream: the module cleared the cookie after the
# flashing, ArtifactInstall never came. The swapped image's flashing
# stopped at the bytes it found far behind its len, before any of them was
# written; the other's ended short.
grep -qx "input goes on more than [0-9]* bytes past firmware len 899988" out/swapped.uplog ||
    fail "the swapped image's flashing did not stop behind its len"
grep -qx "read len [0-9]* shorter than firmware len $((size - 12))" out/checksum.uplog ||
    fail "the changed checksum's flashing did not end short"
for l in $late; do
    [ "$(cat out/$l.status)" != 0 ] || { shows $l; fail "mender installed $l.mender"; }
    grep -q 'invalid checksum' out/$l.stderr || { shows $l; fail "the client did not find $l.mender's checksum wrong"; }
    sed -n '/^upgrader exit$/,$p' out/$l.uplog | grep -qx 'Reset FOTA cookie done.' ||
        fail "$l: the module did not clear the cookie after the flashing"
    expect_step get-$l 0 '00000000\n'
    expect_step name-$l 0 "$(cat out/name-rolled-back.stdout)\n"
done

expect_line out/again.uplog 'flash firmware success'
grep -qxF 'At least one payload requested a reboot of the device it updated.' out/again.stdout ||
    { shows again; fail "the client did not ask for a reboot"; }
expect_step get-again 0 '43536464\n'
expect_step name-again 0 "$(cat out/name-rolled-back.stdout)\n"

# The update mode took the image the cookie handed over and erased the
# cookie's block; the boot's "uncompress" unpacked the release file, which
# no earlier boot had put there; the commit found the cookie clear, the
# header armed and the release file naming release-1.
header=$(head -c 12 image.bin | od -An -tx4 | awk '{ print $1, $2, $3 }')
expect_bytes out2/update-mode 'taken %s\n' "$header"
[ "$(cat out2/before-uncompress.status)" != 0 ] || fail "a release file before the boot's uncompress: $(cat out2/before-uncompress.stdout)"
expect_bytes out2/uncompress.status '0\n'
expect_bytes out2/release-committed.stdout 'release-1\n'
for s in commit signed; do
    [ "$(cat out2/$s.status)" = 0 ] || { sed 's/^/  /' out2/$s.stderr >&2; fail "mender's $s ended with $(cat out2/$s.status)"; }
done
expect_bytes out2/get-committed.stdout 'ffffffff\n'
expect_bytes out2/name-committed.stdout 'release-1\n'
# The signed image through the client and the module to the device with the key.
expect_line out2/signed.uplog "signature ok, key $("$TOOL" image inspect --json --no-list signed.bin |
    sed -n 's/.*"key_id": "\([0-9a-f]*\)".*/\1/p')"
expect_bytes out2/get-signed.stdout '43536464\n'

# Refused by the update mode, the cookie cleared all the same, the image
# not unpacked: the cookie reads clear and "firmware" holds the header
# armed, yet the release file still names release-1; the commit fails, the
# rollback clears the cookie, the client stays on release-1.
signed_header=$(head -c 12 signed.bin | od -An -tx4 | awk '{ print $1, $2, $3 }')
expect_bytes out3/update-mode 'refused %s\n' "$signed_header"
expect_bytes out3/get-refusing.stdout 'ffffffff\n'
expect_bytes out3/release-refusing.stdout 'release-1\n'
[ "$(cat out3/refusing.status)" != 0 ] || fail "mender committed an image the update mode refused"
grep -q 'Commit failed: Update module terminated abnormally' out3/refusing.stderr ||
    { sed 's/^/  /' out3/refusing.stderr >&2; fail "the client did not report the failed commit"; }
# The client logs the module's lines at level info, quotes escaped.
not_signed='upgrader: the release file \"/mnt/system/etc/upgrader-release\" reads \"release-1\", not \"release-signed\"'
grep -qF "$not_signed" out3/refusing.stderr ||
    { sed 's/^/  /' out3/refusing.stderr >&2; fail "the module did not say why"; }
! grep -qF -e 'upgrader: the FOTA cookie' -e 'upgrader: \"firmware\"' out3/refusing.stderr ||
    { sed 's/^/  /' out3/refusing.stderr >&2; fail "the module found a sign missing other than the release file"; }
expect_bytes out3/get-refusing-rolled-back.stdout '00000000\n'
expect_bytes out3/name-refusing.stdout 'release-1\n'
expect_bytes out3/signed-again.status '0\n'
expect_bytes out3/get-signed-again.stdout '43536464\n'

# Not taken: the commit fails, the rollback clears the cookie, the client
# stays on release-1.
expect_bytes out4/get-not-taken.stdout '43536464\n'
[ "$(cat out4/not-taken.status)" != 0 ] || fail "mender committed an image the update mode did not take"
grep -q 'Commit failed: Update module terminated abnormally' out4/not-taken.stderr ||
    { sed 's/^/  /' out4/not-taken.stderr >&2; fail "the client did not report the failed commit"; }
expect_bytes out4/get-refused.stdout '00000000\n'
expect_bytes out4/name-refused.stdout 'release-1\n'

# The cookie's block blank with no hand-over: the commit fails on the
# release file, the rollback clears the cookie.
expect_bytes out4/blank-install.status '0\n'
expect_bytes out4/get-blank.stdout 'ffffffff\n'
[ "$(cat out4/blank.status)" != 0 ] || fail "mender committed over a blank cookie block"
grep -qF "$not_signed" out4/blank.stderr ||
    { sed 's/^/  /' out4/blank.stderr >&2; fail "the module did not say why"; }
expect_bytes out4/get-blank-rolled-back.stdout '00000000\n'
expect_bytes out4/name-blank.stdout 'release-1\n'
