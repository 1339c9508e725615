# The OTA client fleets run: Debian's mender-client in standalone mode
# installs artifacts of type "upgrader" (integrations/mender, made on the
# host with mender-artifact) that the device's own HTTP server serves. The
# update module flashes the payload while the client downloads it. A good
# artifact: the client's success, "firmware" holding the image, the cookie
# set; its rollback clears the cookie. An artifact whose image has a wrong
# mask: the client's failure, nothing written, the cookie as it was and the
# client still on the artifact it had. The good one again, committed: the
# client reports its name.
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

{
    guest_prelude
    guest_server
    cat <<GUEST
cp -a /opt/lab-mender/. /
cp /tmp/good.mender /tmp/bad.mender /srv/www/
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
step again 'm install $URL/good.mender'
step commit 'm commit'
step get-committed upgrader get
step name-committed 'm show-artifact'
qmi-modem stop
GUEST
} >check.sh
lab_run --file "$LAB_DIR/cache/mender:/opt/lab-mender" --file good.mender:/tmp/good.mender \
    --file bad.mender:/tmp/bad.mender --file check.sh:/tmp/check.sh --fetch /tmp/out:out \
    -- sh /tmp/check.sh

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

expect_line out/again.uplog 'flash firmware success'
expect_step get-committed 0 '43536464\n'
expect_step name-committed 0 'release-1\n'
