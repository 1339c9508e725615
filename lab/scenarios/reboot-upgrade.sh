# The upgrade's story across reboots, on a kept chip (lab/run --flash).
# Boot 1 flashes an image with gzip-tar payloads for "system" (clear) and
# "modem" over old contents, with the modem up: the image in "firmware", the
# NV backup in "fota", the cookie set; it ends cleanly. Boot 2, on the same
# chip, goes through the update mode's stand-in (lab/run --update-mode: it
# takes the image of a set cookie and clears the cookie), then the modem's
# items are wiped (as a firmware update of the modem leaves them) and
# "uncompress" and "restore" run: both exit 0, the display shows the success
# picture, "system" holds its payload and the old dot names, "modem" its
# payload over the old contents, and the modem every item the backup holds.
#
# Then the same story with the power cut in boot 1, at points of the
# flashing that faults-powercut cuts in one boot (faults-powercut.awk), here
# each followed by a real reboot: boot 2 (the update mode's stand-in first)
# must find the faults-powercut invariants: the stand-in takes the image
# only when "firmware" holds it whole and "fota" a whole checked stream;
# "restore" on what the cut left sets no item to another value; the
# flashing again succeeds (the cookie set); no good block marked bad. Boot 3
# goes through the update mode and ends the story as above.
#
# Plain: 3 cut points on three devices (the middle of "firmware", the first
# erase of "fota", the cookie's page). REBOOT_FULL=1 (or --full): every point
# of faults-powercut's sample this flashing has (7), on REBOOT_DEVICES devices
# (default 3).
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
here=$(cd "$(dirname "$0")" && pwd)
host_tools
host_pictures

plan=sample
[ "${REBOOT_FULL:-}" != 1 ] && [ "${1:-}" != --full ] || plan=full
devices=${REBOOT_DEVICES:-3}
seed=${POWERCUT_SEED:-1}
export LAB_TIMEOUT=${LAB_TIMEOUT:-300}

# The payloads: folders with modes, owners, a link and a dot name, and a
# raw part that makes "firmware" a dozen blocks long.
mkdir -p src/system/bin src/system/etc src/system/share src/modem/fw src/modem/cfg
head -c 40000 /dev/urandom >src/system/bin/app
chmod 0755 src/system/bin/app
printf 'key=value\n' >src/system/etc/conf
chmod 0640 src/system/etc/conf
printf 'doc\n' >src/system/share/doc
printf 'v2\n' >src/system/.version
ln -s bin/app src/system/app-link
head -c 30000 /dev/urandom >src/modem/fw/modem.bin
printf 'band=7\n' >src/modem/cfg/radio
tar --owner=0 --group=0 --numeric-owner --mtime=@100 -C src/system -cf system.tar bin etc .version app-link
tar --owner=1000 --group=1000 --numeric-owner --mtime=@100 -C src/system -rf system.tar share
gzip -9n <system.tar >system.tgz
tar --owner=0 --group=0 --numeric-owner --mtime=@100 -C src/modem -czf modem.tgz fw cfg
head -c 1500000 /dev/urandom >raw.bin
"$TOOL" image create -o img.bin system:compressed,clear:system.tgz modem:compressed:modem.tgz raw:-:raw.bin
read -r mask crc len < <(od -An -tx4 -N12 -v img.bin)
taken="taken $mask $crc $len"

# What the trees must be after "uncompress": the payloads, the old dot name
# of "system", the old file of "modem" the payload does not replace.
mkdir -p expected/system expected/modem
tar -C expected/system -xzf system.tgz
printf 'profile\n' >expected/system/.profile
tar -C expected/modem -xzf modem.tgz
mkdir -p expected/modem/fw expected/modem/cfg
printf 'mine\n' >expected/modem/cfg/local
chown -R 0:0 expected/modem expected/system
chown -R 1000:1000 expected/system/share
for m in system modem; do
    (cd expected/$m && find . ! -path . -exec stat -c '%n %F %a %u:%g' {} + | LC_ALL=C sort) >expected/$m.stat
done

boot() { # CHIP NAME STEP [LAB_RUN ARGS...]: one boot of the story; its status in NAME.status
    local chip=$1 name=$2 step=$3 status=0
    shift 3
    lab_run --flash "$chip" --file img.bin:/tmp/img.bin --file "$here/reboot-upgrade.guest:/tmp/g.sh" \
        --fetch /tmp/out:$name "$@" -- sh /tmp/g.sh "$step" >$name.log 2>&1 || status=$?
    echo $status >$name.status
}

# check_update NAME: the boot through the update mode ended the story well.
check_update() {
    local d=$1
    expect_bytes $d.status '0\n'
    expect_bytes $d/update-mode '%s\n' "$taken"
    expect_bytes $d/cookie 'ffffffff\n'
    [ ! -s $d/wiped.dump ] || fail "$d: the modem's items were not wiped"
    expect_bytes $d/uncompress.status '0\n'
    expect_bytes $d/restore.status '0\n'
    cmp -s gImage_100.pgm $d/frame.pgm || fail "$d: the display does not show the success picture"
    for m in system modem; do
        expect_same expected/$m.stat $d/$m.stat "$d: the names, types, modes and owners of $m"
        diff -r --no-dereference expected/$m $d/$m >&2 || fail "$d: /mnt/$m differs from the image"
    done
    # Every item the backup holds is back: the stream a backup of the modem
    # now would write is the one of boot 1.
    expected_listing flash/items.dump >items.expected
    expected_listing $d/restored.dump >$d.items
    expect_same items.expected $d.items "$d: the modem's items after the restore"
}

# ---- the story without a cut -----------------------------------------------
boot "$PWD/story.bin" flash flash
expect_bytes flash.status '0\n'
expect_bytes flash/flash.status '0\n'
expect_bytes flash/cookie '43536464\n'
[ ! -f flash/early ] || fail "$(cat flash/early)"
total=$(cat flash/total)
awk -f "$here/faults-powercut.awk" -v fota_first="$CHIP_FOTA_FIRST" -v scrub_first="$CHIP_SCRUB_FIRST" \
    -v system_first="$CHIP_SYSTEM_FIRST" -v total="$total" -v device=1 -v devices=1 -v plan=sample \
    flash/trace >points.all
if [ $plan = full ]; then
    cp points.all points
else
    # The middle of "firmware", the first erase of "fota", the cookie's page.
    awk '$4 ~ /^firmware/ && $3 == 0 && !fw { if (++k == 2) { print; fw = 1 } }
        $4 == "fota.0.erase" || $4 == "scrub.set.page.0"' points.all >points
fi
npoints=$(wc -l <points)
[ "$npoints" -gt 0 ] || fail "no cut points from the flashing's trace"

(boot "$PWD/story.bin" update update --update-mode) &
story=$!

# ---- the story with a cut in boot 1 --------------------------------------------
cut_story() { # N CUT BROWNOUT
    local n=$1 cut=$2 brown=$3 chip=$PWD/chip.$1.bin
    rm -f "$chip"
    boot "$chip" c$n.flash flash --powercut first=0 --powercut last=$((CHIP_SYSTEM_FIRST - 1)) --powercut seed="$seed" \
        --powercut brownout="$brown" --powercut cut="$cut"
    boot "$chip" c$n.after after --update-mode
    boot "$chip" c$n.update update --update-mode
    rm -f "$chip"
}
for d in $(seq "$devices"); do
    (
        i=0
        while read -r n cut brown where; do
            i=$((i + 1))
            [ $(((i - 1) % devices)) = $((d - 1)) ] || continue
            cut_story "$n" "$cut" "$brown"
        done <points
    ) &
done
wait

check_update update
report "reboot: the story in two boots: flashed ($total operations), the update mode took the image," \
    "uncompress and restore 0, the success picture, the trees and items as the image and backup say"

trailer() { "$here/faults-powercut.trailer" "$1" | cut -d' ' -f2-; }
row() { report "$(printf '%-3s %-5s %-4s %-20s %-3s %-28s | %-8s %-8s | %-7s %-3s %-5s %-3s | %s' "$@")"; }
row n op brwn where st torn update fota restore bad again up3 verdict
safe=0
while read -r n cut brown where; do
    problems=()
    s1=$(cat c$n.flash.status)
    torn=$(sed -n 's/^lab: the power was cut: //p' c$n.flash.log | tr ' ' _)
    if [ "$s1" = 123 ]; then
        :
    elif [ "$brown" != 0 ] && [ "$s1" = 0 ]; then
        torn=-
    else
        problems+=("boot 1 ended $s1")
    fi
    a=c$n.after
    [ "$(cat $a.status)" = 0 ] || problems+=("boot 2 ended $(cat $a.status)")
    up=$(cut -d' ' -f1 $a/update-mode 2>/dev/null)
    fota=$(trailer $a/fota 2>/dev/null)
    case $up in
    none) ;;
    taken)
        "$TOOL" image verify $a/firmware >/dev/null 2>&1 && cmp -s -n "$(stat -c %s img.bin)" img.bin $a/firmware ||
            problems+=("the update mode took a firmware that is not the image")
        [ "$fota" = checked ] || problems+=("the update mode took the image over a stream $fota")
        ;;
    *) problems+=("the update mode's record: $(cat $a/update-mode 2>/dev/null)") ;;
    esac
    restored=$(cat $a/restore.status 2>/dev/null)
    cmp -s $a/before.dump $a/restored.dump || problems+=("restore set an item to a value never backed up")
    read -r b0 b1 <$a/bad
    [ "$b0" = 0 ] && [ "$b1" = 0 ] || [ "$brown" != 0 ] || problems+=("blocks marked bad: $b0, then $b1")
    again=$(cat $a/again.status 2>/dev/null)
    [ "$again" = 0 ] && [ "$(cat $a/again.cookie)" = 43536464 ] || problems+=("the flashing again: $again")
    u=c$n.update
    up3=ok
    (check_update $u) 2>$u.why || { up3=FAILED; problems+=("boot 3: $(tail -n 1 $u.why)"); }
    if [ ${#problems[@]} = 0 ]; then safe=$((safe + 1)); verdict=safe; else verdict="UNSAFE ${problems[*]}"; fi
    row "$n" "$cut" "$brown" "$where" "$s1" "${torn:0:28}" "${up:--}" "${fota:0:8}" "$restored" "$b1" \
        "$again" "$up3" "$verdict"
done <points
report "reboot: $npoints cuts of boot 1 each followed by a reboot: $safe safe"
[ "$safe" = "$npoints" ] || fail "$((npoints - safe)) of $npoints cut stories unsafe"
