# The lab's display (lab/oled): /dev/oled is a character device before the
# command starts; the test client oled-draw issues request 4 the way the
# upgrader does, and every frame lands in /tmp/oled/frame-NNNN.pgm with the
# exact PGM bytes (all sixteen pixel values, both nibbles, a non-square and an
# odd-width frame, the largest accepted one); bad records and other requests
# are refused with an error while the server goes on. Then a boot without the
# display (--no-display) and one where it appears after 3 s (--display-after).
. "$(dirname "$0")/../lib.sh"

# picture W H [SEED]: a picture file (0, 4, width and height as 16-bit
# little-endian, then the pixels, two to a byte, the left one in the high
# nibble) whose pixel (x, y) has the value (x + 3y + SEED) mod 16.
# expected_pgm W H [SEED]: the PGM the display must save for it.
pixels_perl='my ($w, $h, $s) = @ARGV; $s //= 0;
my @v = map { my $y = int($_ / $w); my $x = $_ % $w; ($x + 3 * $y + $s) % 16 } 0 .. $w * $h - 1;'
picture() {
    perl -e "$pixels_perl"'
binmode STDOUT; print pack("CCvv", 0, 4, $w, $h);
print pack("C*", map { $v[2 * $_] << 4 | $v[2 * $_ + 1] } 0 .. $#v / 2);' "$@"
}
expected_pgm() {
    perl -e "$pixels_perl"'
binmode STDOUT; print "P5\n$w $h\n255\n", pack("C*", map { $_ * 17 } @v);' "$@"
}

mkdir -p pics
picture 128 128 >pics/full
picture 6 4 5 >pics/wide
picture 3 2 9 >pics/odd
picture 256 512 1 >pics/largest
expected_pgm 128 128 >frame-0001.pgm
expected_pgm 6 4 5 >frame-0002.pgm
expected_pgm 3 2 9 >frame-0003.pgm
expected_pgm 256 512 1 >frame-0004.pgm
expected_pgm 128 128 >frame-0005.pgm
[ "$(stat -c %s pics/full)" = 8198 ] || fail "the full picture is not 8198 bytes"

# Each refused record: NAME, then oled-draw's words after the picture.
refusals='
width-0          - 0 0 0 128 0 128
height-0         - 0 0 128 0 128 0
wraps-32-bits    - 0 0 65536 65536 65536 65536
over-largest     - 0 0 256 513 256 513
odd-pixel-count  - 0 0 3 3 3 3
column-1         - 1 0 128 128 128 128
row-1            - 0 1 128 128 128 128
width-differs    - 0 0 128 128 127 128
height-differs   - 0 0 128 128 128 127
'

cat >check.sh <<GUEST
mkdir -p /tmp/out
cd /tmp/out
[ -c /dev/oled ] && echo present >at-start
draw() { name=\$1; shift; oled-draw "\$@" >\$name.out 2>&1; echo \$? >>\$name.out; }
draw full /tmp/pics/full
draw wide /tmp/pics/wide
draw odd /tmp/pics/odd
draw largest /tmp/pics/largest - 0 0 256 512 256 512
printf '%s\n' '$refusals' | while read -r name args; do
    [ -z "\$name" ] || draw \$name /tmp/pics/full \$args
done
draw null-pixels /tmp/pics/full 0 0 0 128 128 128 128
draw request-5 -r 5 /tmp/pics/full
draw request-0x40044f04 -r 0x40044f04 /tmp/pics/full
draw again /tmp/pics/full
if pidof oled >/dev/null; then echo running >server; fi
cp /tmp/oled.log oled.log
GUEST
lab_check --file pics:/tmp/pics --fetch /tmp/oled:frames

expect_bytes out/at-start 'present\n'
for name in full wide odd largest again; do expect_bytes out/$name.out '0\n'; done
printf '%s\n' "$refusals" | while read -r name _; do
    [ -z "$name" ] || expect_bytes out/$name.out 'oled-draw: ioctl: Invalid argument\n1\n'
done
expect_bytes out/null-pixels.out 'oled-draw: ioctl: Bad address\n1\n'
for name in request-5 request-0x40044f04; do
    expect_bytes out/$name.out 'oled-draw: ioctl: Inappropriate ioctl for device\n1\n'
done
expect_bytes out/server 'running\n'
[ "$(ls frames)" = "$(printf 'frame-%04d.pgm\n' 1 2 3 4 5)" ] || {
    ls -l frames >&2
    fail "the frames are not exactly frame-0001.pgm to frame-0005.pgm"
}
for n in 1 2 3 4 5; do
    f=$(printf 'frame-%04d.pgm' $n)
    cmp "$f" "frames/$f" >&2 || fail "$f differs from the picture drawn"
done
grep -c '^oled: record refused: ' out/oled.log | grep -qx 9 || fail "not 9 refused records logged"
expect_line out/oled.log 'oled: frame 0004 256x512'
expect_line out/oled.log 'oled: request 5 refused'

# No display: nothing to open, no frames, no server.
cat >check.sh <<'GUEST'
mkdir -p /tmp/out
cd /tmp/out
[ -e /dev/oled ] && echo present >at-start
oled-draw /tmp/full >draw.out 2>&1
echo $? >>draw.out
if pidof oled >/dev/null; then echo running >server; fi
GUEST
lab_check --no-display --file pics/full:/tmp/full --fetch /tmp/oled:frames
expect_missing out/at-start
expect_missing out/server
expect_bytes out/draw.out 'oled-draw: /dev/oled: No such file or directory\n1\n'
expect_missing frames

# The display after 3 s: absent when the command starts, there 3 s later
# (and not much more, loaded machines taken into account), then it draws.
cat >check.sh <<'GUEST'
mkdir -p /tmp/out
cd /tmp/out
start=$(cut -d' ' -f1 /proc/uptime)
[ -e /dev/oled ] && echo present >at-start
n=0
until [ -c /dev/oled ] || [ $n -ge 150 ]; do sleep 0.1; n=$((n + 1)); done
echo "$start $(cut -d' ' -f1 /proc/uptime)" >waited
oled-draw /tmp/full >draw.out 2>&1
echo $? >>draw.out
GUEST
lab_check --display-after 3 --file pics/full:/tmp/full --fetch /tmp/oled:frames
expect_missing out/at-start
read -r start there <out/waited
awk -v s="$start" -v t="$there" 'BEGIN { exit !(t - s >= 2.5 && t - s <= 12) }' ||
    fail "/dev/oled appeared $start to $there s after boot, not about 3 s after the command"
echo "display after 3 s: there $(awk -v s="$start" -v t="$there" 'BEGIN { print t - s }') s into the command"
expect_bytes out/draw.out '0\n'
[ "$(ls frames)" = frame-0001.pgm ] || fail "not exactly one frame"
cmp frame-0001.pgm frames/frame-0001.pgm >&2 || fail "the delayed display's frame differs"
