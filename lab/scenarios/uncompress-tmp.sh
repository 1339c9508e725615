# The room "uncompress" needs in /tmp, in one boot: the payload's archive
# (/tmp/bin.tgz) beside its uncompressed tar stream (the file without a name
# that gunzip writes). A payload of text files (about 0.9 MB of gzip, 2.1 MB
# uncompressed) for "system" (clear) is unpacked with /tmp a tmpfs of 64 MiB,
# its peak use sampled with df; then with /tmp a tmpfs 64 KiB smaller than
# archive + stream, the payload is refused before the clear ("uncompress
# error"), "system" as it was; 256 KiB larger than that, it is unpacked.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

host_tools

"$TOOL" image create --test-no-table --test-size 2000K --test-seed 43 -o fill.bin
mkdir -p payload/data
tail -c +13 fill.bin | tr '\000-\377' "$(printf 'abcdefg\n%.0s' $(seq 32))" |
    (cd payload/data && split -b 22k -a 3 -d - f)
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C payload -czf payload.tgz data
"$TOOL" image create -o payload.bin system:compressed,clear:payload.tgz
archive=$(stat -c %s payload.tgz)
stream=$(gunzip -c payload.tgz | wc -c)
need_kib=$(((archive + stream + 1023) / 1024))

cat >story.sh <<GUEST
need_kib=$need_kib
GUEST
cat >>story.sh <<'GUEST'
out=/root/out
mkdir -p $out
# room KIB: /tmp a fresh tmpfs of that size (with the progress item's folder).
room() {
    umount /tmp 2>/dev/null
    mount -t tmpfs -o size=${1}k,mode=0755 tmpfs /tmp
    mkdir -p /tmp/nv
}
used() { df -k /tmp | awk 'NR == 2 { print $3 }'; }
# run NAME: "uncompress" over a "system" holding the file old, the most of
# /tmp it used (sampled) and what "system" held after it.
run() {
    rm -rf /mnt/system/* /2ndfile/uplog
    echo old >/mnt/system/old
    sync
    base=$(used)
    peak=$base
    upgrader uncompress >/dev/null 2>$out/$1.stderr &
    up=$!
    while kill -0 $up 2>/dev/null; do
        u=$(used)
        [ "$u" -le "$peak" ] || peak=$u
    done
    wait $up
    echo $? >$out/$1.status
    echo $((peak - base)) >$out/$1.peak
    cp /2ndfile/uplog $out/$1.uplog
    (cd /mnt/system && find . | sort) >$out/$1.tree
}
room 65536
upgrader </root/payload.bin >/dev/null 2>&1 || echo "the flashing failed" >$out/failed
run roomy
room $((need_kib - 64))
run short
room $((need_kib + 256))
run enough
GUEST

status=0
lab_run --no-display --file story.sh:/root/story.sh --file payload.bin:/root/payload.bin \
    --fetch /root/out:out -- sh /root/story.sh || status=$?
expect_status 0 "$status" "the guest script"
[ -d out ] || fail "no results from the device"
expect_missing out/failed

expect_bytes out/roomy.status '0\n'
peak_kib=$(cat out/roomy.peak)
# The peak, sampled, is archive + stream to within the sampling and tmpfs's pages.
[ "$peak_kib" -le $((need_kib + 64)) ] || fail "/tmp held $peak_kib KiB, more than archive + stream ($need_kib KiB)"
[ "$peak_kib" -ge $((need_kib * 9 / 10)) ] || fail "/tmp held only $peak_kib KiB of $need_kib KiB"

expect_bytes out/short.status '255\n'
expect_line out/short.uplog 'uncompress error'
grep -q 'clear all content' out/short.uplog && fail "the payload was cleared for with /tmp too small"
expect_bytes out/short.tree '.\n./old\n'

expect_bytes out/enough.status '0\n'
grep -qx './data/f000' out/enough.tree || fail "the payload was not unpacked with room enough"
report "uncompress-tmp: archive $archive + stream $stream bytes ($(awk "BEGIN { printf \"%.2f\", ($archive + $stream) / $archive }") x the archive); /tmp peaked at $peak_kib KiB; refused before the clear with $((need_kib - 64)) KiB, unpacked with $((need_kib + 256)) KiB"
