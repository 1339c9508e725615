#!/usr/bin/env bash
# The SWUpdate handler's shell side (integrations/swupdate/upgrader-swupdate)
# in the order the handler runs it, against stand-ins: an `upgrader` that
# keeps the FOTA cookie and "firmware" in files, publishes its progress in
# the NV item file and can refuse a set or a clear (still ending with 0, as
# the upgrader's do) and fail the flashing after its set; a `nanddump` that
# reads that "firmware". The paths of the device moved into the test's
# folder. Each case: the steps with the status each must end with ("flash"
# fed with the payload by a writer into the FIFO, as the handler's copy),
# the cookie afterwards, and a line the shell side prints (on standard
# output or standard error).
#   tests/swupdate/helper.sh HELPER
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

handover=$(cd "$(dirname "$1")/../common" && pwd)/upgrader-handover.sh
sed -e "s|^run=/run/upgrader-swupdate\$|run=$work/run|" \
    -e "s|^state=/var/lib/upgrader-swupdate\$|state=$work/state|" \
    -e "s|^release_file=/mnt/system/etc/upgrader-release\$|release_file=$work/release|" \
    -e "s|^progress_item=/tmp/nv/tmp_upload_upgrade_file_progress\$|progress_item=$work/progress|" \
    -e "s|^handover=/usr/share/upgrader/upgrader-handover.sh\$|handover=$handover|" \
    -e "s|^scratch=\$run\$|scratch=\$run; proc_mtd=$work/mtd|" "$1" >"$work/helper"
[ "$(grep -c -e "$work" -e "^handover=$handover\$" "$work/helper")" = 6 ] ||
    { echo "FAIL: the helper's paths are not where the test moves them"; exit 1; }
printf '%s\n' 'dev:    size   erasesize  name' 'mtd1: 04000000 00020000 "firmware"' >"$work/mtd"

mkdir -p "$work/bin"
cat >"$work/bin/upgrader" <<'FAKE'
#!/bin/sh
refused() { grep -qx "$1" "$FAKE/refuse" 2>/dev/null; }
case ${1:-} in
get) refused get || cat "$FAKE/cookie" ;;
set) refused set || echo 43536464 >"$FAKE/cookie" ;;
clear) refused clear || echo 00000000 >"$FAKE/cookie" ;;
'')
    : >"$FAKE/firmware"
    for p in 0 40 80 99; do echo $p >"$FAKE/progress"; head -c 100000 >>"$FAKE/firmware"; done
    cat >>"$FAKE/firmware"
    echo 43536464 >"$FAKE/cookie"
    exit "$(cat "$FAKE/flash")"
    ;;
esac
exit 0
FAKE
cat >"$work/bin/nanddump" <<'FAKE'
#!/bin/sh
head -c 2048 "$FAKE/firmware" >"$5"
FAKE
chmod +x "$work/bin/upgrader" "$work/bin/nanddump"
# shellcheck disable=SC2059 # the bytes' escapes are the format
printf "$(printf '\\x%s' 78 56 34 12 d4 c3 b2 a1 f4 93 04 00)" >"$work/payload"
head -c 400000 /dev/zero >>"$work/payload"
armed="12345678 a1b2c3d4 000493f4"

# step NAME: runs the shell side's NAME; "flash" fed with the payload once
# it printed "ready". Prints its status.
step() {
    local status
    if [ "$1" = flash ]; then
        mkfifo "$work/out"
        (PATH=$work/bin:$PATH FAKE=$work sh "$work/helper" flash >"$work/out" 2>>"$work/stderr"; echo $? >"$work/status") &
        { read -r ready && [ "$ready" = ready ] && cat "$work/payload" >"$work/run/image"; cat >>"$work/stdout"; } <"$work/out"
        wait
        rm -f "$work/out"
        status=$(cat "$work/status")
    else
        PATH=$work/bin:$PATH FAKE=$work sh "$work/helper" "$1" >>"$work/stdout" 2>>"$work/stderr"
        status=$?
    fi
    echo "$status"
}

# NAME | FLASHING'S STATUS | REFUSED | RELEASE FILE | STEPS=STATUS... | COOKIE | A LINE
# @name writes the release's name as the handler does; @taken is the reboot
# through the update mode (the cookie erased, the release file unpacked).
cases=$(cat <<'CASES'
flashed, armed, taken          |0  |      |release-1|flash=0 @name arm=0 @taken confirm=0                 |ffffffff|upgrader: release "release-2" taken
flashed, cleared after         |0  |      |release-1|flash=0                                            |00000000|clear
the progress followed          |0  |      |release-1|flash=0                                            |00000000|progress 99
flashing failed                |255|      |release-1|flash=0                                            |00000000|status 255
clear refused after flashing   |0  |clear |release-1|flash=0                                            |43536464|armed
armed, not taken (no reboot)   |0  |      |release-1|flash=0 @name arm=0 confirm=1                      |00000000|upgrader: the FOTA cookie is still set: the update mode has not taken the image (no reboot yet, or it refused the image)
set refused                    |0  |set   |release-1|flash=0 @name arm=1                                |00000000|upgrader: the FOTA cookie reads "00000000" after set, not 43536464
no release name                |0  |      |release-1|flash=0 arm=1                                      |00000000|upgrader: no release name for the image in "RUN/name"
already that release           |0  |      |release-2|flash=0 @name arm=1                                |00000000|upgrader: the running system already is release "release-2" ("RELEASE"): the check after the reboot could not tell the new image from it; give the update another name
nothing armed to confirm       |0  |      |release-1|confirm=1                                          |00000000|upgrader: no record of an image armed in STATE
taken, release file unchanged  |0  |      |release-1|flash=0 @name arm=0 @boot confirm=1                |ffffffff|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
CASES
)
while IFS='|' read -r name flash refuse release steps want says; do
    [ -n "${name// /}" ] || continue
    name=${name%"${name##*[! ]}"}
    rm -rf "$work/run" "$work/state" "$work/stdout" "$work/stderr" "$work/progress" "$work/firmware"
    echo 00000000 >"$work/cookie"
    echo "${flash// /}" >"$work/flash"
    echo "${refuse// /}" >"$work/refuse"
    echo "${release// /}" >"$work/release"
    ok=1
    for s in $steps; do
        case $s in
        @name) echo release-2 >"$work/run/name" ;;
        @taken) echo ffffffff >"$work/cookie" && echo release-2 >"$work/release" ;;
        @boot) echo ffffffff >"$work/cookie" ;;
        *)
            got=$(step "${s%=*}")
            [ "$got" = "${s#*=}" ] || { echo "FAIL: $name: $s ended with $got"; ok=; }
            ;;
        esac
    done
    [ "$(cat "$work/cookie")" = "${want// /}" ] ||
        { echo "FAIL: $name: the cookie is $(cat "$work/cookie"), not ${want// /}"; ok=; }
    says=${says//RUN/$work/run}
    says=${says//STATE/$work/state}
    says=${says//RELEASE/$work/release}
    cat "$work/stdout" "$work/stderr" 2>/dev/null | grep -qxF -- "$says" || { echo "FAIL: $name: no line: $says"; ok=; }
    if [ -z "$ok" ]; then
        cat "$work/stdout" "$work/stderr" 2>/dev/null | sed 's/^/  /'
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
done <<<"$cases"
[ "$failures" = 0 ]
