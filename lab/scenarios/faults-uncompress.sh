# Power cuts while "uncompress" rewrites the device's own files, each
# followed by a reboot on the same flash (lab/run --flash). The image holds
# two gzip-tar payloads: "system" flagged compressed and clear, "modem"
# compressed only; both mounts hold old contents first (many small files,
# dot names, links, a large file). A setup boot flashes the image over the
# old contents and ends cleanly: the base chip. A trace boot on the base
# counts the program and erase operations "uncompress" makes on "system"
# and "modem" (labparts' window of chip blocks CHIP_SYSTEM_FIRST to CHIP_MODEM_END - 1, lab/chip.env) and notes where tar starts and ends,
# so the clear, each unpack and the time between the entries are known; its
# trees are the reference. Then each cut point boots on a copy of the base,
# cuts the power at that operation of "uncompress" (the cut ends the boot:
# no sync, no unmount) and boots again on what the chip holds, which mounts
# the file systems and runs "uncompress" again. Each point must show:
#   - the reboot's mounts kept what the cut did not touch: when the cut came
#     in the clear, the unpack of "system" or its sync, "modem" as it was
#     before; when it came after that, "system" as unpacked;
#   - the second "uncompress" exits 0;
#   - "system" then holds exactly the reference: the payload's names, types,
#     modes, owners, sizes, contents and links, and the old dot names the
#     clear keeps by design; "modem" the payload over its old contents;
#   - every chip block outside "system" and "modem" as in the base, OOB
#     included ("firmware", "fota", "scrub", the rest of the chip).
# Prints a row per cut point and the figures.
#
# Plain: a sample of 4 points on three devices (the first operation of the
# clear, the middle of the unpack of "system", the first after it, the last
# of "modem"). UNCOMPRESS_FULL=1 (or the
# argument --full): every boundary of the phases and UNCOMPRESS_EVEN points
# spread evenly (default 100) on UNCOMPRESS_DEVICES devices (default 4).
# POWERCUT_SEED seeds the torn bits (default 1). --rows prints the rows and
# figures again from the folders a run left in the current folder.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
here=$(cd "$(dirname "$0")" && pwd)
host_tools

plan=sample
[ "${UNCOMPRESS_FULL:-}" != 1 ] && [ "${1:-}" != --full ] || plan=full
# --rows: the rows and figures again from the folders a run left here.
rows_only=
[ "${1:-}" != --rows ] || rows_only=1
if [ $plan = full ]; then devices=${UNCOMPRESS_DEVICES:-4}; else devices=${UNCOMPRESS_DEVICES:-3}; fi
even=${UNCOMPRESS_EVEN:-100}
seed=${POWERCUT_SEED:-1}
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}

# ---- the payloads and the old contents -----------------------------------
mkfile() { # PATH BYTES SEED: reproducible bytes
    mkdir -p "$(dirname "$1")"
    awk -v n="$2" -v s="$3" 'BEGIN { srand(s); while (n > 0) { printf "%c", 32 + int(rand() * 90); n-- } }' >"$1"
}
rm -rf src && mkdir -p src/system src/modem
(
    cd src/system
    mkdir -p bin etc/init.d lib/fw share/doc .config
    mkfile bin/app 180000 1
    chmod 0755 bin/app
    for i in $(seq 1 40); do mkfile "share/doc/page$i.txt" $((i * 37)) $((i + 100)); done
    mkfile lib/fw/blob.bin 250000 2
    printf 'key=value\n' >etc/conf
    printf '#!/bin/sh\n' >etc/init.d/rc
    chmod 0700 etc/init.d/rc
    printf 'v2\n' >.version
    printf 'rc\n' >.config/settings
    ln -s ../bin/app etc/app-link
    chmod 0640 etc/conf
)
(
    cd src/modem
    mkdir -p fw cfg
    mkfile fw/modem.bin 300000 3
    printf 'band=7\n' >cfg/radio
    printf 'new\n' >cfg/added
    ln -s fw/modem.bin current
)
# "share" owned by 1000:1000, the rest by root.
tar --owner=0 --group=0 --numeric-owner --mtime=@100 -C src/system -cf system.tar bin etc lib .version .config
tar --owner=1000 --group=1000 --numeric-owner --mtime=@100 -C src/system -rf system.tar share
gzip -9n <system.tar >system.tgz
tar --owner=0 --group=0 --numeric-owner --mtime=@100 -C src/modem -czf modem.tgz fw cfg current
"$TOOL" image create -o img.bin system:compressed,clear:system.tgz modem:compressed:modem.tgz

# The old contents: 240 small files in nested folders, dot names, links, a
# large file on "system"; on "modem" a file the payload replaces, one it
# keeps, a folder it does not know.
cat >tree.sh <<'TREE'
cd /mnt/system
for d in 1 2 3 4 5 6; do
    mkdir -p old/d$d/sub
    for i in $(seq 1 20); do echo "old $d $i" >old/d$d/f$i; echo "sub $d $i" >old/d$d/sub/g$i; done
done
head -c 150000 /dev/urandom >old/large
mkdir -p bin etc
echo 'app v1' >bin/app
echo 'key=old' >etc/conf
echo profile >.profile
mkdir -p .state
echo kept >.state/kept
ln -s /root/elsewhere link-out
cd /mnt/modem
mkdir -p fw cfg unknown
echo 'modem v1' >fw/modem.bin
echo 'band=3' >cfg/radio
echo 'mine' >cfg/local
echo 'unknown' >unknown/file
sync
TREE

# ---- the base chip and the reference --------------------------------------
status=0
if [ -z "$rows_only" ]; then
lab_run --flash "$PWD/base.bin" --file img.bin:/tmp/img.bin --file tree.sh:/tmp/tree.sh \
    --file "$here/faults-uncompress.guest:/tmp/g.sh" --fetch /tmp/out:setup -- sh /tmp/g.sh setup || status=$?
expect_status 0 "$status" "the setup boot"
expect_bytes setup/flash.status '0\n'
cp base.bin trace.bin
lab_run --flash "$PWD/trace.bin" --file "$here/faults-uncompress.guest:/tmp/g.sh" --fetch /tmp/out:trace \
    -- sh /tmp/g.sh trace 0 "$seed" || status=$?
expect_status 0 "$status" "the trace boot"
expect_bytes trace/trace.status '0\n'
rm -f trace.bin
fi
total=$(cat trace/total)
[ "$total" -gt 0 ] || fail "no operations counted"

# phases FILE: the operation counts at tar's starts and ends, in order: the
# end of the test of "system" (the clear follows), the start and end of its
# unpack (its sync follows), the start and end of the unpack of "modem"; a
# phase a cut run did not reach counts as 999999.
phases() {
    awk '$1 == "end" && $2 ~ /t/ && !t++ { t1 = $3 }
        $1 == "start" && $2 ~ /x/ { s[++ns] = $3 }
        $1 == "end" && $2 ~ /x/ { e[++ne] = $3 }
        function at(v) { return v == "" ? 999999 : v }
        END { print at(t1), at(s[1]), at(e[1]), at(s[2]), at(e[2]) }' "$1"
}
read -r t1 u1s u1e u2s u2e <<<"$(phases trace/phases)"
[ "$u2e" -lt 999999 ] || fail "the trace lacks the phases: $(tr '\n' ' ' <trace/phases)"
# where N T1 U1S U1E U2S U2E: the phase operation N falls in.
where() {
    local n=$1
    if [ "$n" -le "$2" ]; then echo before
    elif [ "$n" -le "$3" ]; then echo clear
    elif [ "$n" -le "$4" ]; then echo system
    elif [ "$n" -le "$5" ]; then echo between
    elif [ "$n" -le "$6" ]; then echo modem
    else echo after; fi
}
report "uncompress: $total operations on system and modem: clear $((u1s - t1)), system $((u1e - u1s))," \
    "between $((u2s - u1e)), modem $((u2e - u2s)), after $((total - u2e)); seed $seed"

# The cut points (full): the first and last operation of each phase that has
# any, then EVEN points spread evenly.
[ -n "$rows_only" ] || {
    for range in "$t1 $u1s" "$u1s $u1e" "$u1e $u2s" "$u2s $u2e" "$u2e $total"; do
        read -r a b <<<"$range"
        [ "$b" -gt "$a" ] || continue
        if [ $plan = full ]; then
            echo $((a + 1))
            echo "$b"
        fi
    done
    if [ $plan = full ]; then
        for i in $(seq 1 "$even"); do echo $(((i * total + (even + 1) / 2) / (even + 1))); done
    else
        # The first operation of the clear, the middle of the unpack of
        # "system", the first after it (its sync), the last of "modem".
        echo $((t1 + 1)) $(((u1s + u1e) / 2)) $((u1e + 1)) "$u2e" | tr ' ' '\n'
    fi
} | awk '$1 >= 1 && $1 <= '"$total"' && !seen[$1]++' | sort -n >points
npoints=$(wc -l <points)

# ---- the cut points, each device on its share ------------------------------
BLOCKB=$CHIP_RAW_BLOCK_SIZE # a chip block in the chip file
others() { # CHIP: "same" when every block outside system and modem is as in the base
    if cmp -s -n $((CHIP_SYSTEM_FIRST * BLOCKB)) base.bin "$1" &&
        cmp -s -i $((CHIP_MODEM_END * BLOCKB)) base.bin "$1"; then echo same; else echo changed; fi
}
run_point() { # DEVICE N CUT
    local d=$1 n=$2 cut=$3 dir=p.$2 chip=$PWD/chip.$1.bin s1=0 s2=0 t0 t1 t2
    mkdir -p "$dir"
    cp base.bin "$chip"
    t0=$SECONDS
    lab_run --flash "$chip" --file "$here/faults-uncompress.guest:/tmp/g.sh" --fetch /tmp/out:$dir/cut \
        -- sh /tmp/g.sh cut "$cut" "$seed" >"$dir/cut.log" 2>&1 || s1=$?
    t1=$SECONDS
    lab_run --flash "$chip" --file "$here/faults-uncompress.guest:/tmp/g.sh" --fetch /tmp/out:$dir/again \
        -- sh /tmp/g.sh again >"$dir/again.log" 2>&1 || s2=$?
    t2=$SECONDS
    echo "$s1 $s2 $(others "$chip") $((t1 - t0)) $((t2 - t1))" >"$dir/result"
}
for d in $(seq "$devices"); do
    [ -z "$rows_only" ] || break
    (
        i=0
        while read -r cut; do
            i=$((i + 1))
            [ $(((i - 1) % devices)) = $((d - 1)) ] || continue
            run_point "$d" "$i" "$cut"
        done <points
        rm -f "chip.$d.bin"
    ) &
done
wait

# ---- the rows ----------------------------------------------------------------
ok=0 bad=0 cuts=0 lost=0 again_ok=0
row() { report "$(printf '%-4s %-5s %-8s %-26s %-3s | %-10s | %-3s %-7s %-7s %-7s | %-9s | %s' "$@")"; }
row n op where torn cut found again system modem others 'cut/again/s' verdict
i=0
while read -r cut; do
    i=$((i + 1))
    dir=p.$i
    problems=()
    read -r s1 s2 othr tc ta <"$dir/result" || { s1=- s2=- othr=- tc=- ta=-; problems+=("no result"); }
    torn=$(sed -n 's/^lab: the power was cut: //p' "$dir/cut.log" | tr ' ' _)
    case $s1 in
    123) cuts=$((cuts + 1)) ;;
    0) torn=not-reached ;;
    *) problems+=("the cut boot ended $s1") ;;
    esac
    # The phase of the cut in its own run (the counts vary by an operation
    # or two from run to run: jffs2 flushes on its own clock).
    # tar's wrapper notes them on standard error.
    grep -sE '^(start|end) [a-z]+ [0-9]+$' "$dir/cut/cut.err" >"$dir/cut.phases" || true
    if [ -s "$dir/cut.phases" ]; then
        place=$(where "$cut" $(phases "$dir/cut.phases"))
    else
        place=$(where "$cut" "$t1" "$u1s" "$u1e" "$u2s" "$u2e")
    fi
    # What the reboot's mounts must have kept: the partition the cut did
    # not write to, as it was then.
    found=-
    if [ -f "$dir/again/found.system" ]; then
        # The time between the entries is the sync of "system": still its
        # writing, before "modem" is touched.
        case $place in
        before | clear | system | between)
            cmp -s trace/before.modem "$dir/again/found.modem" && found=kept || found=LOST ;;
        *)
            cmp -s trace/after.system "$dir/again/found.system" && found=kept || found=LOST ;;
        esac
        [ $found = kept ] || { lost=$((lost + 1)); problems+=("the reboot found the partition not being written changed"); }
    else
        problems+=("no trees from the reboot")
    fi
    st=$(cat "$dir/again/again.status" 2>/dev/null || echo -)
    [ "$st" = 0 ] || problems+=("uncompress again: status $st")
    sys=ok mod=ok
    cmp -s trace/after.system "$dir/again/again.system" 2>/dev/null || { sys=DIFFERS; problems+=("system differs"); }
    cmp -s trace/after.modem "$dir/again/again.modem" 2>/dev/null || { mod=DIFFERS; problems+=("modem differs"); }
    [ "$othr" = same ] || problems+=("a block outside system and modem changed")
    [ "$s2" = 0 ] || problems+=("the reboot ended $s2")
    if [ "$st" = 0 ] && [ $sys = ok ] && [ $mod = ok ]; then again_ok=$((again_ok + 1)); fi
    if [ ${#problems[@]} = 0 ]; then ok=$((ok + 1)); verdict=safe; else bad=$((bad + 1)); verdict="UNSAFE ${problems[*]}"; fi
    row "$i" "$cut" "$place" "${torn:0:26}" "$s1" "$found" "$st" "$sys" "$mod" "$othr" "$tc $ta" "$verdict"
done <points
report "uncompress cuts: $npoints cut points ($cuts cuts reached), $ok safe, $bad unsafe; reboots that" \
    "found the untouched partition changed: $lost; second runs that left both trees right: $again_ok/$npoints"
if [ $bad != 0 ]; then
    for i in $(seq "$npoints"); do
        [ -f p.$i/again/again.system ] || continue
        cmp -s trace/after.system p.$i/again/again.system || { echo "point $i, system:"; diff trace/after.system p.$i/again/again.system | head -n 10; } >&2
        cmp -s trace/after.modem p.$i/again/again.modem || { echo "point $i, modem:"; diff trace/after.modem p.$i/again/again.modem | head -n 10; } >&2
    done
    fail "$bad of $npoints cut points unsafe"
fi
