# Peak resident set size of a flashing (modem up, so the backup runs too)
# for a 1 MiB and a 48 MiB image, under maxrss, next to a run that does
# nothing ("upgrader bogus"). The image is never held whole, so the two
# flashings must stay within a few pages of each other; the figures are
# printed and kept in lab/cache/rss.log.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}

"$TOOL" image create --test-size 1M --test-seed 21 -o small.bin
"$TOOL" image create --test-size 48M --test-seed 22 -o large.bin
{
    guest_prelude
    cat <<'GUEST'
qmi-modem serve --daemon
step idle 'maxrss upgrader bogus'
step small 'maxrss upgrader </tmp/small.bin'
rm /tmp/small.bin
start=$(date +%s)
step large 'maxrss upgrader </tmp/large.bin'
echo $(($(date +%s) - start)) >/tmp/out/large.seconds
qmi-modem stop
GUEST
} >check.sh
lab_check --file small.bin:/tmp/small.bin --file large.bin:/tmp/large.bin

expect_step idle 255 ''
expect_step small 0 ''
expect_step large 0 ''
for name in small large; do
    tail -n 3 "out/$name.uplog" >"$name.tail"
    expect_bytes "$name.tail" 'flash firmware success\nQmi client release successful \nupgrader exit\n'
done
rss() {
    sed -n 's/^maxrss \([0-9]*\) KiB$/\1/p' "out/$1.stderr" | tail -n 1
}
idle=$(rss idle) small=$(rss small) large=$(rss large)
[ -n "$idle" ] && [ -n "$small" ] && [ -n "$large" ] || fail "no maxrss figure"
report="rss: idle $idle KiB, 1 MiB image $small KiB, 48 MiB image $large KiB ($(cat out/large.seconds) s)"
report "$report"
echo "$(date +%F.%T) $report" >>"$LAB_DIR/cache/rss.log"
difference=$((large > small ? large - small : small - large))
[ $difference -lt 8192 ] || fail "the peak RSS grows with the image: $report"
