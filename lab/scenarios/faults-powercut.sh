# Power cuts at every step of a flashing, with the labparts module's
# power-cut emulator (a torn page or block, then a dead chip; see
# lab/README.md). Each device flashes an image of 17 blocks with a backup
# stream of three blocks (128 large modem items), counts and traces the
# program and erase operations of that flashing and then cuts the flashing
# of the other image at chosen operations (faults-powercut.awk): the
# cookie's clear, the first and the last block of "firmware", each block of
# the backup, the cookie's erase and program, evenly between, and brown-outs
# (operations failing before the cut). After each cut, with power back:
#   - "get" prints 43536464 only if "firmware" holds the whole image (the
#     dump verified by the host tool) and "fota" a whole backup stream with
#     its trailer checked (faults-powercut.trailer); otherwise it reads as no
#     hand-over: 00000000, ffffffff or nothing (a refused read);
#   - "restore" on what the cut left sets no modem item to a value that
#     neither the backup before nor the cut one read (the items change from
#     one flashing to the next);
#   - the same flashing from the start succeeds: the image in "firmware", the
#     stream of the modem's items with its trailer in "fota", the cookie's
#     block right;
#   - no block is marked bad by a cut, at most two by a brown-out (the
#     writer's bound on given-up blocks in a row).
# Then "backup" run alone over a set cookie is cut the same way: "get" must
# not read 43536464 over a stream that is not checked.
# Beside them, one more device takes dips of the supply that end in no cut
# (faults-powercut.dips): the flashing of a 2.2 MB image twice with 4
# operations failing every 150, then 7 "set"s with 4 failing at their
# start and an 8th: the writer rides each dip out within its attempts on
# the block (a block it gave up would have to take its data again when
# tried once more), so no good block is retired, both images are whole and
# every "get" reads 43536464. The dip sweep (lab/dip-sweep, faults-dips)
# tries every dip length and period.
# Prints a row per cut point and the figures; fails unless every cut point
# is safe, no restore wrote a value never backed up, no good block was
# retired and every flashing again succeeded.
#
# Plain: a sample of 9 points on three devices and 3 of the backup alone.
# POWERCUT_FULL=1 (or the argument --full): every boundary and 190 points
# between (POWERCUT_EVEN), 214 in all, on POWERCUT_DEVICES devices (default
# 4). POWERCUT_SEED seeds the torn bits (default 1).
# shellcheck disable=SC2154 # the records' fields, set by read_record
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
here=$(cd "$(dirname "$0")" && pwd)
host_tools

plan=sample
[ "${POWERCUT_FULL:-}" != 1 ] && [ "${1:-}" != --full ] || plan=full
if [ $plan = full ]; then devices=${POWERCUT_DEVICES:-4}; else devices=${POWERCUT_DEVICES:-3}; fi
seed=${POWERCUT_SEED:-1}
even=${POWERCUT_EVEN:-190}
if [ $plan = full ]; then export LAB_TIMEOUT=${LAB_TIMEOUT:-3600}; else export LAB_TIMEOUT=${LAB_TIMEOUT:-900}; fi

size=$((16 * BLOCK + 5000)) # 17 blocks, the last one filled up by the writer
"$TOOL" image create --test-size $size --test-seed 71 -o P.bin
"$TOOL" image create --test-size $size --test-seed 72 -o Q.bin
"$TOOL" image create --test-size 2200000 --test-seed 73 -o D.bin

lab_run --file D.bin:/tmp/D.bin --file "$here/faults-powercut.dips:/tmp/dips.sh" --fetch /tmp/out:out.dips \
    -- sh /tmp/dips.sh >run.dips.out 2>run.dips.err &
dips_pid=$!

pids=()
for d in $(seq "$devices"); do
    lab_check --script "$here/faults-powercut.guest" --out out.$d --file P.bin:/tmp/P.bin --file Q.bin:/tmp/Q.bin \
        --file "$here/faults-powercut.awk:/tmp/points.awk" \
        -- "$d" "$devices" $plan $even "$seed" >run.$d.out 2>run.$d.err &
    pids+=($!)
done
for d in $(seq "$devices"); do
    status=0
    wait "${pids[$((d - 1))]}" || status=$?
    [ $status = 0 ] || {
        tail -n 20 run.$d.err >&2
        fail "device $d: status $status"
    }
    expect_bytes out.$d/setup.status '0\n'
    expect_bytes out.$d/count.status '0\n'
    expect_bytes out.$d/count.cookie '43536464\n'
    cmp -s out.1/trace out.$d/trace || fail "device $d traced another flashing than device 1"
done
total=$(cat out.1/total)
[ -s out.1/trace ] && [ "$total" -gt 0 ] || fail "no operations counted"

# trailer FILE: the stream's verdict (checked, missing, wrong (...)).
trailer() { "$here/faults-powercut.trailer" "$1" | cut -d' ' -f2-; }
# records: the item records of a listing, without the trailer's line and
# the marker record; listing FILE: those of a stream's dump; expected DUMP:
# those of a backup of the modem that DUMP shows.
records() { grep -v -e '^trailer' -e '^65535 '; }
listing() { "$TOOL" nv decode "$1" | records; }
expected() { expected_listing "$1" | records; }

# The guests' records (KEY=VALUE fields, read by name), in the points' order.
results_keys=(n cut brown where image status down torn failed b0 b1 get held restored wrote never ids
    again get2 held2 block2 b2 t0 tc tr ta t1 last)
backup_keys=(n cut where status down torn b0 b1 get0 get restored wrote never ids again b2)
sort -t= -k2,2n out.*/results >results
points=$(wc -l <results)
[ "$points" = "$(awk -f "$here/faults-powercut.awk" -v fota_first="$CHIP_FOTA_FIRST" -v scrub_first="$CHIP_SCRUB_FIRST" \
    -v system_first="$CHIP_SYSTEM_FIRST" -v total="$total" -v device=1 -v devices=1 \
    -v plan=$plan -v even=$even out.1/trace | wc -l)" ] || fail "not every cut point ran"
safe=0 unsafe=0 never_total=0 restores_never=0 retired=0 brown_bad=0 brownouts=0 again_ok=0 cuts=0
row() { report "$(printf '%-4s %-5s %-4s %-22s %-2s %-3s %-26s | %-8s %-5s %-8s | %-14s | %-3s %-3s | %-6s | %-19s | %s' "$@")"; }
row n op brwn where im st torn get firmware fota restore bad then again 'cut/restore/again/s' verdict
while IFS= read -r line; do
    read_record "$line" "${results_keys[@]}"
    problems=()
    if [ "$down" = 1 ]; then
        cuts=$((cuts + 1))
        [ "$status" = 137 ] || problems+=("cut run ended $status, not killed")
    else
        [ "$brown" != 0 ] && [ "$status" != 0 ] || problems+=("the cut at $cut never came (status $status)")
    fi
    fota=$(trailer out.*/$n.fota.gz)
    case $get in
    00000000 | ffffffff | -) hand=no ;;
    43536464)
        hand=yes
        "$TOOL" image verify out.*/$n.firmware >/dev/null 2>&1 && [ "$held" = "$image" ] ||
            problems+=("cookie set over firmware $held")
        [ "$fota" = checked ] || problems+=("cookie set over a stream $fota")
        ;;
    *)
        hand=impossible
        problems+=("get read $get")
        ;;
    esac
    if [ ${#problems[@]} = 0 ]; then safe=$((safe + 1)); verdict=safe; else unsafe=$((unsafe + 1)); verdict=UNSAFE; fi
    if [ "$never" != 0 ]; then
        restores_never=$((restores_never + 1))
        never_total=$((never_total + never))
        problems+=("restore set $never items to values never backed up (first $ids)")
    fi
    marked=$((b1 - b0)) later=$((b2 - b1))
    if [ "$brown" = 0 ]; then
        retired=$((retired + marked + later))
        [ $((marked + later)) = 0 ] || problems+=("$marked blocks marked bad by the cut, $later by the flashing again")
    else
        brownouts=$((brownouts + 1))
        brown_bad=$((brown_bad + marked))
        retired=$((retired + later))
        [ "$marked" -le 2 ] && [ $later = 0 ] ||
            problems+=("$marked blocks marked bad by the brown-out, $later by the flashing again")
    fi
    gunzip -c out.*/$n.again.dump.gz >again.dump
    gunzip -c out.*/$n.again.fota.gz >again.fota
    expected again.dump >expected.listing
    if [ "$again" = 0 ] && [ "$get2" = 43536464 ] && [ "$held2" = "$image" ] && [ "$block2" = right ] &&
        [ "$(trailer again.fota)" = checked ] && listing again.fota >again.listing 2>/dev/null &&
        cmp -s expected.listing again.listing; then
        again_ok=$((again_ok + 1))
        again_text=ok
    else
        again_text=FAILED
        problems+=("again: status $again, cookie $get2, firmware $held2, cookie block $block2, stream $(trailer again.fota)")
    fi
    [ "$held" = "$image" ] && held=new
    [ "$held" = mixed ] || [ "$held" = new ] || held=old
    row "$n" "$cut" "$brown" "$where" "$image" "$status" "${torn:0:26}" "$get" "$held" "${fota:0:8}" \
        "$restored $wrote/$never" "$marked" "$later" "$again_text" \
        "$(awk -v a="$t0" -v b="$tc" -v c="$tr" -v d="$ta" -v e="$t1" \
            'BEGIN { printf "%.1f %.1f %.1f %.1f", b - a, c - b, d - c, e - d }')" "$verdict ${problems[*]}"
done <results
report "powercut: $points cut points ($brownouts brown-outs, $cuts cuts reached), $total operations a flashing," \
    "seed $seed"
report "powercut: $safe safe, $unsafe unsafe; restores of values never backed up: $restores_never" \
    "($never_total items); good blocks retired: $retired; marked bad by brown-outs: $brown_bad;" \
    "flashings again that succeeded: $again_ok/$points"

# "backup" alone over a set cookie: the cookie the cut leaves, the stream,
# the restore on it and the backup again.
for d in $(seq "$devices"); do expect_bytes out.$d/backup.status '0\n'; done
sort -t= -k2,2n out.*/backup.results >backup.results
bpoints=$(wc -l <backup.results)
[ "$bpoints" -gt 0 ] || fail "no cut points of the backup alone ran"
bchecked=0 bover=0 bagain=0
report "backup alone, $(cat out.1/backup.total) operations:"
row n op - where - st torn get - fota restore bad then again - verdict
while IFS= read -r line; do
    read_record "$line" "${backup_keys[@]}"
    problems=()
    [ "$down" = 1 ] && [ "$status" = 137 ] || problems+=("the cut did not come (status $status)")
    fota=$(trailer out.*/b$n.fota.gz)
    [ "$fota" != checked ] || bchecked=$((bchecked + 1))
    [ "$get" != 43536464 ] || [ "$fota" = checked ] || {
        bover=$((bover + 1))
        problems+=("the cookie stays set over a stream $fota")
    }
    if [ "$never" != 0 ]; then
        restores_never=$((restores_never + 1))
        never_total=$((never_total + never))
        problems+=("restore set $never items to values never backed up (first $ids)")
    fi
    retired=$((retired + b2 - b0))
    [ "$b2" = "$b0" ] || problems+=("$((b2 - b0)) blocks marked bad")
    gunzip -c out.*/b$n.again.dump.gz >again.dump
    gunzip -c out.*/b$n.again.fota.gz >again.fota
    expected again.dump >expected.listing
    if [ "$again" = 0 ] && [ "$(trailer again.fota)" = checked ] &&
        listing again.fota >again.listing 2>/dev/null && cmp -s expected.listing again.listing; then
        bagain=$((bagain + 1))
        again_text=ok
    else
        again_text=FAILED
        problems+=("again: status $again, stream $(trailer again.fota)")
    fi
    row "$n" "$cut" - "$where" - "$status" "${torn:0:26}" "$get" - "${fota:0:8}" \
        "$restored $wrote/$never" "$((b1 - b0))" "$((b2 - b1))" "$again_text" - "${problems[*]:-safe}"
done <backup.results
report "backup alone: $bpoints cut points, streams checked after the cut: $bchecked," \
    "cookie left set over a stream not checked: $bover, backups again that succeeded: $bagain/$bpoints"
[ "$bagain" = "$bpoints" ] || fail "$((bpoints - bagain)) backups again failed"
# The dips: nothing retired, every flashing whole, every set read back.
status=0
wait "$dips_pid" || status=$?
[ $status = 0 ] || {
    tail -n 20 run.dips.err >&2
    fail "the dips' device: status $status"
}
report "dips of the supply that end in no cut (step status bad-blocks given-up/took-again/marked ops firmware get):"
dips_retired=0 dips_given=0 dips_again=0 dips_bad=0
dips_keys=(step status bad_firmware bad_fota bad_scrub given again marked ops held get)
read_record "$(head -n 1 out.dips/dips.results)" "${dips_keys[@]}"
bad_start=$((bad_firmware + bad_fota + bad_scrub))
while IFS= read -r line; do
    read_record "$line" "${dips_keys[@]}"
    report "  $step $status $bad_firmware $bad_fota $bad_scrub $given/$again/$marked $ops $held $get"
    [ "$step" != start ] || continue
    dips_given=$((dips_given + given)) dips_again=$((dips_again + again))
    [ "$get" = 43536464 ] || dips_bad=$((dips_bad + 1))
    case $step in flash*) [ "$status" = 0 ] && [ "$held" = whole ] || dips_bad=$((dips_bad + 1)) ;; esac
done <out.dips/dips.results
read_record "$(tail -n 1 out.dips/dips.results)" "${dips_keys[@]}"
dips_retired=$((bad_firmware + bad_fota + bad_scrub - bad_start))
retired=$((retired + dips_retired))
report "dips: $dips_given blocks given up, $dips_again took their data again; good blocks retired: $dips_retired;" \
    "steps that failed: $dips_bad"
report "powercut: restores of values never backed up, in all: $restores_never ($never_total items);" \
    "good blocks retired, in all: $retired"
[ "$dips_bad" = 0 ] || fail "$dips_bad steps with dips failed"
[ $unsafe = 0 ] || fail "$unsafe cut points left an unsafe hand-over"
[ $bover = 0 ] || fail "$bover cuts of the backup alone left the cookie set over a stream not checked"
[ $restores_never = 0 ] || fail "$restores_never restores wrote values never backed up"
[ $retired = 0 ] || fail "cuts and dips retired $retired good blocks"
[ "$again_ok" = "$points" ] || fail "$((points - again_ok)) flashings again failed"
