# The second OTA client: Debian's swupdate with the handler "upgrader"
# (integrations/swupdate), updates made on the host by make-swu and signed
# with an ECDSA P-256 certificate, two boots of one chip (--flash). The
# handler's record of what it armed is kept on a partition "data" (jffs2),
# as a device keeps it on a file system that outlives the boot. Boot 1,
# the cookie cleared before each update: refused by SWUpdate before the
# handler runs (no signature, signed by another certificate, another
# hardware revision): the client's failure, nothing flashed, the cookie
# clear; the artifact tampered (its sha256 no longer the one signed):
# every byte reaches the upgrader, which ends with 0 and sets the cookie,
# then SWUpdate finds the hash wrong, and the handler's clear leaves the
# cookie clear; with a key in /etc/upgrader/keys, an image signed by
# another key: the upgrader refuses it (255), the client fails, the cookie
# clear. The good update, its image signed for "lab", by `swupdate -i`:
# success, the cookie set by the arming step alone (after SWUpdate's
# checks), the progress on SWUpdate's socket (swupdate-progress) recorded
# beside the upgrader's own (the notifier's calls); then the same update
# posted to SWUpdate's web server on the loopback as its web page posts it
# (multipart/form-data to /upload; an update of the same release with a
# smaller image): success, the cookie set. Boot 2,
# through the lab's update mode (it takes the image, clears the cookie),
# "upgrader uncompress" and "restore" as the device's boot runs them: the
# release file unpacked, the success picture, and the handler's check
# after the reboot (upgrader-swupdate confirm) finds the image taken.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools
host_pictures
tree=$LAB_DIR/cache/swupdate
[ -x "$tree/usr/bin/swupdate" ] || fail "no client tree in lab/cache/swupdate (lab/build)"
make_swu=$TOP/integrations/swupdate/make-swu
export LAB_TIMEOUT=${LAB_TIMEOUT:-400}

size=1000000
mkdir -p rootfs/etc
echo release-1 >rootfs/etc/upgrader-release
"$TOOL" image create --test-size "$size" --test-seed 21 -o plain.bin system:compressed,clear:rootfs/
openssl genpkey -algorithm ed25519 -out release.key 2>/dev/null
openssl pkey -in release.key -pubout -out release.pem
openssl genpkey -algorithm ed25519 -out other.key 2>/dev/null
"$TOOL" image sign --key release.key --compatible lab -o image.bin plain.bin
"$TOOL" image sign --key other.key --compatible lab -o badsig.bin plain.bin
# The web server's update: a smaller image of the same release (see below).
"$TOOL" image create --test-size 150000 --test-seed 22 -o web-plain.bin system:compressed,clear:rootfs/
"$TOOL" image sign --key release.key --compatible lab -o web.bin web-plain.bin

# The updates' signer, and another.
cert() {
    openssl ecparam -name prime256v1 -genkey -noout -out "$1.key" &&
        openssl req -new -x509 -key "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$1" \
            -addext keyUsage=digitalSignature -addext extendedKeyUsage=emailProtection 2>/dev/null ||
        fail "openssl cannot make the certificate $1"
}
cert swu
cert stranger
swu() { # OUT IMAGE [make-swu options]
    local out=$1 image=$2
    shift 2
    "$make_swu" --release release-1 "$@" -o "$out" "$image" || fail "make-swu cannot make $out"
}
swu good.swu image.bin --key swu.key --cert swu.pem --hardware 1.0 --hardware 1.1
swu wrongsig.swu image.bin --key stranger.key --cert stranger.pem --hardware 1.0
swu wronghw.swu image.bin --key swu.key --cert swu.pem --hardware 2.0
swu badsig.swu badsig.bin --key swu.key --cert swu.pem --hardware 1.0
swu web.swu web.bin --key swu.key --cert swu.pem --hardware 1.0
[ "$(cpio -t --quiet <good.swu | tr '\n' ' ')" = "sw-description sw-description.sig image.bin " ] ||
    fail "good.swu holds: $(cpio -t --quiet <good.swu | tr '\n' ' ')"
mkdir parts && (cd parts && cpio -id --quiet <../good.swu)
grep -q "sha256 = \"$(sha256sum image.bin | cut -d' ' -f1)\"" parts/sw-description || fail "sw-description lacks the image's sha256"
# No signature; and the artifact's last payload byte changed after signing.
(cd parts && printf '%s\n' sw-description image.bin | cpio -o -H newc --quiet) >unsigned.swu
cp parts/image.bin tampered.bin
last=$(($(stat -c %s plain.bin) - 1))
printf "$(printf '\\%03o' $(( $(od -An -tu1 -j "$last" -N1 tampered.bin) ^ 255 )))" |
    dd of=tampered.bin bs=1 seek="$last" conv=notrunc status=none
cp tampered.bin parts/image.bin
(cd parts && printf '%s\n' sw-description sw-description.sig image.bin | cpio -o -H newc --quiet) >tampered.swu
# The request the web page's form (swupdate-www, Dropzone) posts: the file
# as the part "file" of multipart/form-data to /upload. Sent by the lab's
# lab-http-post (lab/http-post): busybox wget posts its data as a string,
# up to the first zero byte, and busybox nc lost bytes here. The header
# goes first on its own, as a browser sends it: body bytes that arrive in
# one read with the header are lost by SWUpdate 2022.12's web server
# (measured on the host: "HASH mismatch"). The update posted is a small
# one (an image of 150 KB): on the lab device the server loses bytes of a
# 1 MB update posted whole ("HASH mismatch" in the middle of the image,
# the handler's refusal, the cookie clear), which a 150 KB one does not.
boundary=----lab-swupdate-boundary
{
    printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="web.swu"\r\n' "$boundary"
    printf 'Content-Type: application/octet-stream\r\n\r\n'
    cat web.swu
    printf '\r\n--%s--\r\n' "$boundary"
} >form.body
{
    printf 'POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8081\r\nConnection: close\r\n'
    printf 'Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n' \
        "$boundary" "$(stat -c %s form.body)"
} >form.head

chip=$PWD/chip.bin
boot() { # N LAB_RUN_ARGS... -- GUEST LINES on standard input
    local n=$1
    shift
    {
        cat <<'GUEST'
cp -a /opt/lab-swupdate/. /
mkdir -p /mnt/data/upgrader-swupdate /var/lib /tmp/out
ln -s /mnt/data/upgrader-swupdate /var/lib/upgrader-swupdate
ifconfig lo 127.0.0.1 up
qmi-modem serve --daemon
GUEST
        cat
        echo 'qmi-modem stop'
    } >boot$n.sh
    local files=()
    for f in *.swu form.head form.body swu.pem release.pem; do files+=(--file "$f:/tmp/$f"); done
    lab_run --flash "$chip" --parts firmware:64M,fota:4M,scrub:1M,system:16M,modem:16M,data:4M \
        --file "$tree:/opt/lab-swupdate" "${files[@]}" --file boot$n.sh:/tmp/boot.sh \
        --fetch "/tmp/out:out$n" "$@" -- sh /tmp/boot.sh
}

boot 1 <<'GUEST'
# sw NAME SWUPDATE-ARGS...: one run of the client over a clear cookie.
sw() {
    name=$1
    shift
    upgrader clear >/dev/null
    rm -f /2ndfile/uplog /tmp/notifier.log
    swupdate -v -k /tmp/swu.pem "$@" >/tmp/out/$name.out 2>&1
    echo $? >/tmp/out/$name.status
    upgrader get >/tmp/out/$name.get
    [ ! -f /2ndfile/uplog ] || cp /2ndfile/uplog /tmp/out/$name.uplog
    [ ! -f /tmp/notifier.log ] || cp /tmp/notifier.log /tmp/out/$name.notifier
}
for name in unsigned wrongsig wronghw tampered; do sw $name -i /tmp/$name.swu; done
mkdir -p /etc/upgrader/keys
cp /tmp/release.pem /etc/upgrader/keys/
echo lab >/etc/upgrader/compatible
sw badsig -i /tmp/badsig.swu
swupdate-progress -w >/tmp/out/progress.raw 2>&1 &
progress=$!
sw good -i /tmp/good.swu
kill $progress
# The web server: the same update posted as the web page posts it.
upgrader clear >/dev/null
rm -f /2ndfile/uplog /tmp/notifier.log
mkdir -p /srv/swu-www
swupdate -v -k /tmp/swu.pem -w "-r /srv/swu-www -p 8081" >/tmp/out/web.out 2>&1 &
server=$!
until netstat -ltn | grep -q ':8081 '; do sleep 1; done
lab-http-post 8081 /tmp/form.head /tmp/form.body >/tmp/out/web.response
echo $? >/tmp/out/web.post
until grep -q -e 'SWUPDATE successful' -e 'SWUPDATE failed \[1\]' /tmp/out/web.out; do sleep 1; done
upgrader get >/tmp/out/web.get
[ ! -f /2ndfile/uplog ] || cp /2ndfile/uplog /tmp/out/web.uplog
kill $server
cat /var/lib/upgrader-swupdate/armed /var/lib/upgrader-swupdate/name >/tmp/out/record 2>&1
GUEST
mv out1 out

boot 2 --update-mode <<'GUEST'
cp /tmp/update-mode /tmp/out/update-mode
cat /mnt/system/etc/upgrader-release >/tmp/out/before 2>&1
upgrader uncompress >/tmp/out/uncompress.out 2>&1
echo $? >/tmp/out/uncompress.status
cat /mnt/system/etc/upgrader-release >/tmp/out/release 2>&1
rm -f /tmp/oled/frame-*.pgm
upgrader restore >/tmp/out/restore.out 2>&1
echo $? >/tmp/out/restore.status
last=$(ls /tmp/oled/frame-*.pgm 2>/dev/null | tail -n 1)
[ -z "$last" ] || cp "$last" /tmp/out/frame.pgm
/usr/libexec/upgrader-swupdate/upgrader-swupdate confirm >/tmp/out/confirm.out 2>&1
echo $? >/tmp/out/confirm.status
upgrader get >/tmp/out/confirm.get
GUEST

shows() { sed 's/^/  /' "out/$1.out" | grep -v print_registered | tail -n 25 >&2; }
# expect_refused NAME LINE: the client failed with LINE in its output, the
# cookie clear.
expect_refused() {
    [ "$(cat out/$1.status)" != 0 ] || { shows $1; fail "swupdate installed $1.swu"; }
    grep -qF -- "$2" out/$1.out || { shows $1; fail "$1: the client did not say: $2"; }
    expect_bytes out/$1.get '00000000\n'
}
expect_refused unsigned 'description file name not the first of the list: image.bin instead of sw-description.sig'
expect_refused wrongsig 'ERROR : Authentication of all signatures failed'
expect_refused wronghw 'SW not compatible with hardware'
for r in unsigned wrongsig wronghw; do
    ! grep -q 'Found installer for stream' out/$r.out || fail "$r: a handler ran"
    ! grep -q -e 'flash firmware' -e 'firmware len' out/$r.uplog 2>/dev/null || fail "$r: the upgrader flashed"
done
expect_refused tampered 'HASH mismatch'
expect_refused badsig 'upgrader: the flashing failed (status 255)'
grep -q '^signature key [0-9a-f]* not installed$' out/badsig.uplog || fail "badsig: the upgrader did not refuse the image's signature"

# The tampered artifact, in the order of the client's output: the
# upgrader's blocks written, SWUpdate's hash refused, then the handler's
# line (the upgrader's status 0, the cookie clear); the upgrader's log: the
# flashing ended well and set the cookie, the handler cleared it.
order=$(grep -n -e 'mtd: successfully wrote block' -e 'HASH mismatch' -e 'upgrader: status' out/tampered.out |
    sed -e 's/^\([0-9]*\):.*mtd: successfully.*/\1 bytes/' -e 's/^\([0-9]*\):.*HASH mismatch.*/\1 hash/' \
        -e 's/^\([0-9]*\):.*upgrader: status \([^,]*\), .* cookie \(.*\)$/\1 status-\2-\3/' |
    awk '{ print $2 }' | uniq | tr '\n' ' ')
# (The blocks behind the hash line: what the FIFO and the feed line still
# held, written after SWUpdate had handed over the last byte, and the
# cookie's set and clear.)
[[ $order =~ ^bytes\ hash\ (bytes\ )?status-0-clear\ $ ]] ||
    { shows tampered; fail "tampered: the order of events is: $order"; }
expect_line out/tampered.uplog 'flash firmware success'
sed -n '/^upgrader exit$/,$p' out/tampered.uplog | grep -qx 'Reset FOTA cookie done.' ||
    fail "tampered: no clear after the flashing"
report "tampered artifact, the client's output in order: $order(the upgrader's blocks, SWUpdate's HASH mismatch, the last blocks and the cookie's set and clear, the handler's line: upgrader status 0, cookie clear)"

expect_bytes out/good.status '0\n'
grep -q 'SWUPDATE successful' out/good.out || { shows good; fail "the client did not report success"; }
expect_bytes out/good.get '43536464\n'
expect_line out/good.uplog 'flash firmware success'
expect_line out/good.uplog "signature ok, key $("$TOOL" image inspect --json --no-list image.bin |
    sed -n 's/.*"key_id": "\([0-9a-f]*\)".*/\1/p')"
# Armed only after every check: the arming step is SWUpdate's postinstall,
# after the image's hash.
[ "$(grep -o -e 'END INSTALLING STREAMING' -e 'upgrader: armed' out/good.out | tr '\n' '|')" = \
    'END INSTALLING STREAMING|upgrader: armed|' ] || { shows good; fail "no arming after the stream"; }

# Progress: the values on SWUpdate's socket during the image's step, and
# the upgrader's own (notifier progress N).
socket=$(tr '\r' '\n' <out/progress.raw | sed -n 's/.*\] 1 of [0-9]* \([0-9]*\)% (image.bin).*/\1/p' | uniq | tr '\n' ' ')
own=$(sed -n 's/^progress //p' out/good.notifier | tr '\n' ' ')
[ -n "$socket" ] || fail "no progress of the image on SWUpdate's socket: $(head -c 300 out/progress.raw)"
report "progress on the socket (image.bin): $(wc -w <<<"$socket") values, $(echo $socket | cut -d' ' -f1-6) ... $(echo $socket | awk '{ print $(NF-2), $(NF-1), $NF }')"
report "the upgrader's own (notifier): $(wc -w <<<"$own") values, $(echo $own | cut -d' ' -f1-6) ... $(echo $own | awk '{ print $(NF-2), $(NF-1), $NF }')"

expect_bytes out/web.post '0\n'
grep -q '^HTTP/1.1 200' out/web.response || fail "the web server answered: $(head -c 200 out/web.response)"
grep -q 'SWUPDATE successful' out/web.out || { shows web; fail "the web server's install did not succeed"; }
expect_bytes out/web.get '43536464\n'
expect_line out/web.uplog 'flash firmware success'
# The web server's update was armed last: boot 2 takes its image.
header=$(head -c 12 web.bin | od -An -tx4 | awk '{ print $1, $2, $3 }')
expect_bytes out/record '%s\nrelease-1\n' "$header"

# Boot 2: taken by the update mode, unpacked, restored, confirmed.
expect_bytes out2/update-mode 'taken %s\n' "$header"
expect_bytes out2/uncompress.status '0\n'
expect_bytes out2/release 'release-1\n'
expect_bytes out2/restore.status '0\n'
cmp -s gImage_100.pgm out2/frame.pgm || fail "the display does not show the success picture"
[ "$(cat out2/confirm.status)" = 0 ] || { cat out2/confirm.out >&2; fail "the check after the reboot failed"; }
expect_bytes out2/confirm.get 'ffffffff\n'
