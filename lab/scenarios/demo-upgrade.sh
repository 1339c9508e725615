# The README's main job: lab/demo-upgrade runs its whole story through on a
# fresh device and ends with the summary. Without a terminal its bar prints
# one line per ten percent, each step reports how it ended, and the summary
# names every step, its time and the files.
. "$(dirname "$0")/../lib.sh"

status=0
"$LAB_DIR/demo-upgrade" --out demo >demo.out 2>&1 || status=$?
[ "$status" = 0 ] || { cat demo.out; fail "lab/demo-upgrade ended with $status"; }

expect_line demo.out "== upgrade done"
expect_line demo.out "== summary"
grep -o '^    \[[#.]*\] *[0-9]*%' demo.out | sed 's/.* //' >bar.lines
expect_bytes bar.lines '%s%%\n' 0 10 20 30 40 50 60 70 80 90
for step in flash get uncompress backup restore; do
    grep -q "^== $step: " demo.out || fail "no step $step in the story"
    grep -Eq "^   $step +(done|not available in this build) +[0-9]+\.[0-9]+ s" demo.out ||
        fail "the summary lacks the step $step"
done
grep -q '^   display ' demo.out || fail "the summary lacks the display"
grep -Eq '^   time: [0-9.]+ s to boot .* [0-9.]+ s in all$' demo.out || fail "the summary lacks the times"
for file in uplog firmware.dump fota.dump scrub.dump modem-after.dump; do
    grep -q "device/$file" demo.out || fail "the summary does not name $file"
    [ -s "demo/device/$file" ] || fail "demo/device/$file is missing"
done
grep -Fxq '   | 43536464' demo.out || fail "get's output is not in the story"
