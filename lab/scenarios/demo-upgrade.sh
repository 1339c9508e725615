# The README's main job: lab/demo-upgrade runs its whole story through on a
# fresh device and ends with the summary. Every notifier call reached the
# host over the channel, in order, while the log lines came in between;
# without a terminal the bar prints one line per ten percent; each step is
# told and ends done; tar's listing and the cookie are in the story; the
# display's frame is the success picture and a PNG; the summary names every
# step with its time, the times and the files it fetched. Before that, bad
# arguments: status 2 and nothing touched, a folder the demo did not make
# refused; and the phases named, the install first, with the log's path.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

mkdir -p foreign && printf 'keep\n' >foreign/mine
while IFS='|' read -r args message; do
    status=0
    # shellcheck disable=SC2086 # the words are the arguments
    "$LAB_DIR/demo-upgrade" $args >bad.out 2>&1 || status=$?
    [ "$status" = 2 ] && grep -qF "lab/demo-upgrade: $message" bad.out ||
        { cat bad.out; fail "demo-upgrade $args: status $status"; }
    [ "$(cat foreign/mine)" = keep ] && [ "$(ls -A foreign)" = mine ] || fail "demo-upgrade $args touched foreign/"
    [ ! -e fresh ] || fail "demo-upgrade $args made fresh/"
done <<'CASES'
--size abc --out foreign|--size 'abc': a number of bytes, with K or M
--size 4X --out fresh|--size '4X': a number of bytes, with K or M
--out foreign|--out 'foreign' is not empty and not a demo's folder (no .demo-upgrade in it)
--out foreign/mine|--out 'foreign/mine' is not a folder
--bogus|unknown argument '--bogus'
CASES

status=0
"$LAB_DIR/demo-upgrade" --out demo >demo.out 2>&1 || status=$?
[ "$status" = 0 ] || { cat demo.out; fail "lab/demo-upgrade ended with $status"; }

expect_line demo.out "== upgrade done"
expect_line demo.out "== the build's output goes to $PWD/demo/build.log"
grep -n '^== \(installing\|downloading\|building\|booting\)' demo.out | cut -d' ' -f2 | tr '\n' ' ' >phases
expect_bytes phases '%s' 'installing building downloading building booting '
grep -q "^== downloading the device's packages where missing (lab/install-deps: about 70 MB" demo.out ||
    fail "the download phase is not named as such"
[ -f demo/.demo-upgrade ] || fail "the demo's folder lacks its marker"
grep '^progress ' demo/channel >channel.progress || true
expect_bytes channel.progress '%s' "$(progress_lines 0 99)
"
expect_line demo.out "== summary"
grep -o '^    \[[#.]*\] *[0-9]*%' demo.out | sed 's/.* //' >bar.lines
expect_bytes bar.lines '%s%%\n' 0 10 20 30 40 50 60 70 80 90
# The log's first lines of the flashing come before the bar moved on (the
# notifier sends them ahead of its call), and the bar's end at 99 % is told.
first_log=$(grep -n -m1 '^   log: ' demo.out | cut -d: -f1)
first_bar=$(grep -n -m1 '^    \[[#.]*\]  10%' demo.out | cut -d: -f1)
[ -n "$first_log" ] && [ -n "$first_bar" ] && [ "$first_log" -lt "$first_bar" ] ||
    fail "the log's first lines (line ${first_log:-none}) come after the bar's 10 % (line ${first_bar:-none})"
expect_line demo.out "   the bar ends at 99 %: the flashing publishes each new whole percentage of the bytes received, the last one before the stream's end (never 100); the flashing is done"
for step in flash get uncompress backup restore; do
    grep -q "^== $step: " demo.out || fail "no step $step in the story"
    grep -Eq "^   $step +done +[0-9]+\.[0-9]+ s " demo.out || fail "the summary lacks the step $step, done"
done
grep -Eq '^   time: [0-9.]+ s to boot .* [0-9.]+ s in all$' demo.out || fail "the summary lacks the times"
for file in uplog firmware.dump fota.dump scrub.dump modem-after.dump oled/frame-0001.pgm; do
    grep -q "device/$file" demo.out || fail "the summary does not name $file"
    [ -s "demo/device/$file" ] || fail "demo/device/$file is missing"
done
expect_line demo.out '   | 43536464'
expect_line demo.out '   | bin/hello'
expect_line demo.out '   | cfg/modem.conf'
expect_line demo.out '   display: the success picture (gImage_100), pixel for pixel'
grep -q '^     display picture   display.png ' demo.out || fail "the summary does not name the PNG"
head -c 8 demo/display.png >png.signature
expect_bytes png.signature '\211PNG\r\n\032\n'
