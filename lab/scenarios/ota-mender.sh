# The OTA client fleets run: Debian's mender-client in standalone mode
# installs artifacts of type "upgrader" (integrations/mender, made on the
# host with mender-artifact) that the device's own HTTP server serves. The
# update module flashes the payload while the client downloads it. A good
# artifact: the client's success, "firmware" holding the image, the cookie
# set; its rollback clears the cookie. An artifact whose image has a wrong
# mask: the client's failure, nothing written, the cookie as it was and the
# client still on the artifact it had. Artifacts the client refuses only
# once the payload has streamed (and been flashed): the payload swapped for
# another sound image, the manifest's checksum changed; the client's
# failure, the cookie clear, the client still on its artifact. The good one
# again, committed: the client reports its name. Last, with a key installed
# in /etc/upgrader/keys, an artifact carrying the signed image is installed.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
. "$(dirname "$0")/download-common.bash"
host_tools
command -v mender-artifact >/dev/null || fail "no mender-artifact on the host (lab/install-deps)"
[ -x "$LAB_DIR/cache/mender/usr/bin/mender" ] || fail "no client tree in lab/cache/mender (lab/build)"

size=2100000
"$TOOL" image create --test-size "$size" --test-seed 11 -o image.bin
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
    tar -xf "$1" -C unpacked
    if [ $# -eq 3 ]; then
        cp "$3" payload/image.bin
        tar --format=ustar --owner=0 --group=0 -C payload -cf - image.bin | gzip -n >unpacked/data/0000.tar.gz
    else
        sed -i 's|^[0-9a-f]\{64\}  data/0000/|'"$(printf '%064d' 0)"'  data/0000/|' unpacked/manifest
    fi
    tar --format=ustar -C unpacked -cf "$2" version manifest header.tar.gz data/0000.tar.gz
}
# another sound image (its crc right) with 192 KiB behind its len
"$TOOL" image create --test-size 1900000 --test-seed 12 -o other.bin
{ cat other.bin; head -c 196608 /dev/urandom; } >swapped.bin
repack good.mender swapped.mender swapped.bin
repack good.mender checksum.mender
late="swapped checksum"
# The image signed for the product "lab", for the device with the key.
openssl genpkey -algorithm ed25519 -out release.key 2>/dev/null
openssl pkey -in release.key -pubout -out release.pem
"$TOOL" image sign --key release.key --compatible lab -o signed.bin image.bin
artifact release-signed signed.bin signed.mender

{
    guest_prelude
    guest_server
    cat <<GUEST
cp -a /opt/lab-mender/. /
cp /tmp/*.mender /srv/www/
qmi-modem serve --daemon
upgrader clear >/dev/null
printf '%s\n' 'exec mender --no-syslog -l error "\$@"' >/usr/bin/m
chmod +x /usr/bin/m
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
qmi-modem stop
GUEST
} >check.sh
artifacts=()
for a in *.mender; do artifacts+=(--file "$a:/tmp/$a"); done
lab_run --file "$LAB_DIR/cache/mender:/opt/lab-mender" "${artifacts[@]}" \
    --file check.sh:/tmp/check.sh --fetch /tmp/out:out -- sh /tmp/check.sh

shows() { # STEP: the step's output for a failure message
    sed 's/^/  /' "out/$1.stderr" "out/$1.stdout" >&2
}
for s in install rollback again commit; do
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
# succeeded and set the cookie (the client keeps the stream's last chunk
# back when it finds the checksum wrong, which the 192 KiB behind len
# absorb); the other's ended short.
expect_line out/swapped.uplog 'flash firmware success'
grep -qx 'read len [0-9]* shorter than firmware len 2099988' out/checksum.uplog ||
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
expect_step get-committed 0 '43536464\n'
expect_step name-committed 0 'release-1\n'

# The signed image through the client and the module to the device with the key.
[ "$(cat out/signed.status)" = 0 ] || { shows signed; fail "mender's install of the signed image ended with $(cat out/signed.status)"; }
expect_line out/signed.uplog "signature ok, key $("$TOOL" image inspect --json --no-list signed.bin |
    sed -n 's/.*"key_id": "\([0-9a-f]*\)".*/\1/p')"
expect_step get-signed 0 '43536464\n'
