#!/usr/bin/env bash
# The Mender update module's states, run in the orders the client runs them
# (standalone and managed), against stand-ins: an `upgrader` that keeps the
# FOTA cookie in a file and "firmware" in another, and can refuse a set, a
# clear or a read, and fail the flashing (leaving the cookie set, the worst a
# failed flashing could do); a `nanddump` that reads that "firmware"; the
# module's /proc/mtd and the update mode's record moved into the test's
# folder. Between states, events on the device (each a word starting with
# "@"):
#   @update  a reboot through the update mode: it takes the image of a set
#            cookie (erases the cookie's block, records "taken HEADER"),
#            else records "none COOKIE" ("-" for a page that fails its ECC)
#   @boot    a reboot whose update mode does not take it (and leaves no
#            record)
#   @refuse  a reboot through an update mode that refuses the image: it
#            erases the cookie's block and records "refused HEADER"
#   @fail    a reboot through an update mode that fails: the cookie's block
#            erased, the record "failed install"
#   @cut     a flashing of the same image cut short (255): "firmware" keeps
#            the header and half the image, the cookie cleared
#   @other   another image flashed whole: another header, the cookie set
#   @ecc     the cookie's page fails its ECC from now on, until it is
#            written again: `get` reads nothing
#   @ecc1    the same, with a `get` that passes over the failing block and
#            reads the erased one behind it (ffffffff)
#   @blank   the cookie's block erased (ffffffff), not by the update mode
#   @zero    the cookie's block all zero, not by the update mode
#   @torn    the cookie reads neither set nor clear (43530000)
#   @rawfw   the page at the start of "firmware" fails its ECC
#   @erasefw "firmware" erased
# Each case: the states with the status each must end with, and the cookie
# afterwards.
#   tests/mender/module.sh MODULE
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The module with the device's paths moved into $work.
sed -e "s|^proc_mtd=/proc/mtd\$|proc_mtd=$work/mtd|" \
    -e "s|^update_record=/tmp/update-mode\$|update_record=$work/update-mode|" "$1" >"$work/module"
module=$work/module
[ "$(grep -c "^proc_mtd=$work/mtd\$\|^update_record=$work/update-mode\$" "$module")" = 2 ] ||
    { echo "FAIL: the module's proc_mtd= and update_record= lines are not where the test moves them"; exit 1; }
printf '%s\n' 'dev:    size   erasesize  name' 'mtd0: 00100000 00020000 "scrub"' \
    'mtd1: 04000000 00020000 "firmware"' >"$work/mtd"

mkdir -p "$work/bin"
cat >"$work/bin/upgrader" <<'FAKE'
#!/bin/sh
# The cookie in $FAKE/cookie, "firmware" in $FAKE/firmware; $FAKE/refuse
# lists the commands the flash refuses (they still end with 0, as the
# upgrader's do); $FAKE/flash the flashing's status; $FAKE/ecc a cookie page
# that fails its ECC (what `get` then prints), healed by a write.
refused() { grep -qx "$1" "$FAKE/refuse" 2>/dev/null; }
echo "${1:-flash}" >>"$FAKE/calls"
case ${1:-} in
get)
    refused get && exit 0
    if [ -f "$FAKE/ecc" ]; then cat "$FAKE/ecc"; else cat "$FAKE/cookie"; fi
    ;;
set) refused set || { echo 43536464 >"$FAKE/cookie"; rm -f "$FAKE/ecc"; } ;;
clear) refused clear || { echo 00000000 >"$FAKE/cookie"; rm -f "$FAKE/ecc"; } ;;
'')
    cat >"$FAKE/firmware"
    echo 43536464 >"$FAKE/cookie"
    exit "$(cat "$FAKE/flash")"
    ;;
esac
exit 0
FAKE
cat >"$work/bin/reboot" <<'FAKE'
#!/bin/sh
echo reboot >>"$FAKE/calls"
FAKE
# nanddump --bb=skipbad -l N -f FILE /dev/mtd1: the first page of "firmware".
cat >"$work/bin/nanddump" <<'FAKE'
#!/bin/sh
echo "nanddump $*" >>"$FAKE/calls"
[ "$1 $2 $4 $6" = "--bb=skipbad -l -f /dev/mtd1" ] || { echo "nanddump: unexpected: $*" >&2; exit 1; }
head -c 2048 "$FAKE/firmware" >"$5"
echo "Block size 131072, page size 2048, OOB size 64" >&2
[ ! -f "$FAKE/rawfw" ] || echo "ECC: 1 uncorrectable bitflip(s) at offset 0x00000000" >&2
FAKE
chmod +x "$work/bin/upgrader" "$work/bin/reboot" "$work/bin/nanddump"

# The payload: an image header (mask, crc, len) and zero bytes; the other
# image, another crc and len.
# shellcheck disable=SC2059,SC2086 # the bytes' escapes are the format; $1 the words
header() { printf "$(printf '\\x%s' 78 56 34 12 $1)"; }
{ header "d4 c3 b2 a1 f4 93 04 00"; head -c 299988 /dev/zero; } >"$work/payload"
armed="12345678 a1b2c3d4 000493f4"
{ header "11 22 33 44 00 10 00 00"; head -c 4096 /dev/zero; } >"$work/other"

# event @NAME: the event NAME on the device.
event() {
    local fw
    fw=$(od -An -tx1 -N12 "$work/firmware" | awk '{ print $4 $3 $2 $1, $8 $7 $6 $5, $12 $11 $10 $9 }')
    case $1 in
    @update | @boot | @refuse | @fail) rm -f "$work/update-mode" ;;
    esac
    case $1 in
    @update)
        if [ -f "$work/ecc" ]; then
            echo "none -" >"$work/update-mode"
        elif [ "$(cat "$work/cookie")" = 43536464 ]; then
            echo ffffffff >"$work/cookie"
            echo "taken $fw" >"$work/update-mode"
        else
            echo "none $(cat "$work/cookie")" >"$work/update-mode"
        fi
        ;;
    @boot) ;;
    @refuse | @fail)
        if [ "$(cat "$work/cookie")" = 43536464 ]; then
            echo ffffffff >"$work/cookie"
            if [ "$1" = @refuse ]; then
                echo "refused $fw" >"$work/update-mode"
            else
                echo "failed install" >"$work/update-mode"
            fi
        fi
        ;;
    @cut)
        head -c 150000 "$work/payload" >"$work/firmware"
        echo 00000000 >"$work/cookie"
        ;;
    @other)
        cp "$work/other" "$work/firmware"
        echo 43536464 >"$work/cookie"
        ;;
    @ecc) : >"$work/ecc" ;;
    @ecc1) echo ffffffff >"$work/ecc" ;;
    @blank) echo ffffffff >"$work/cookie" ;;
    @zero) echo 00000000 >"$work/cookie" ;;
    @torn) echo 43530000 >"$work/cookie" ;;
    @rawfw) : >"$work/rawfw" ;;
    @erasefw) head -c 4096 /dev/zero | tr '\0' '\377' >"$work/firmware" ;;
    *) echo "FAIL: no event $1" >&2 ;;
    esac
}

# state NAME: runs the module's state NAME in the update's tree, feeding
# Download $PAYLOADS streams through the client's FIFOs; prints its status.
state() {
    local tree=$work/tree status
    case $1 in
    @*)
        event "$1"
        echo 0
        return
        ;;
    esac
    if [ "$1" = Download ]; then
        rm -f "$tree/stream-next" "$tree"/streams/*
        mkfifo "$tree/stream-next"
        (
            for ((i = 0; i < PAYLOADS; i++)); do
                mkfifo "$tree/streams/p$i"
                echo "streams/p$i" >"$tree/stream-next"
                cat "$work/payload" >"$tree/streams/p$i"
            done
            : >"$tree/stream-next"
        ) &
    fi
    PATH=$work/bin:$PATH FAKE=$work sh "$module" "$1" "$tree" >"$work/stdout" 2>>"$work/stderr"
    status=$?
    wait
    echo "$status"
}

# NAME | INITIAL COOKIE | PAYLOADS | FLASHING'S STATUS | REFUSED | MARK | STATES=STATUS... | COOKIE
# | A LINE THE MODULE PRINTS ON STANDARD ERROR (ARMED: the payload's header)
# MARK: a Download of this update did not end. STATE@COMMAND=STATUS: COMMAND
# is refused from that state on.
cases=$(cat <<'CASES'
installed, rebooted, committed  |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 NeedsArtifactReboot=0 @update ArtifactCommit=0 Cleanup=0|ffffffff
committed without the reboot    |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 NeedsArtifactReboot=0 ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the FOTA cookie is still set: the update mode has not taken the image (no reboot yet, or it refused the image)
not taken after the reboot      |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 NeedsArtifactReboot=0 @boot ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000
managed: taken                  |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 NeedsArtifactReboot=0 ArtifactReboot=0 @update ArtifactVerifyReboot=0 ArtifactCommit=0 Cleanup=0|ffffffff
managed: not taken              |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @boot ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000
taken, then another failure     |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @update ArtifactVerifyReboot=0 ArtifactRollback=1 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode has taken the image; the upgrader cannot bring the previous one back
rollback reboot, cookie set     |43536464|1|0  |clear |  |ArtifactVerifyRollbackReboot=1|43536464|upgrader: the FOTA cookie may still be set; the device may hand over at its next boot
rollback reboot, unreadable     |43536464|1|0  |get   |  |ArtifactVerifyRollbackReboot=1|00000000|upgrader: the FOTA cookie reads "" after clear, not 00000000
cookie unreadable at the commit |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update ArtifactCommit@get=1|ffffffff|upgrader: the FOTA cookie cannot be read: the hand-over is not known to be taken
update mode failed              |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @fail ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "failed install", not "taken ARMED"
managed: update mode failed     |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @fail ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "failed install", not "taken ARMED"
flashing cut short after install|00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @cut @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "none 00000000", not "taken ARMED"
managed: flashing cut short     |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @cut ArtifactReboot=0 @update ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "none 00000000", not "taken ARMED"
cookie page fails its ECC       |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @ecc @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the FOTA cookie cannot be read: the hand-over is not known to be taken
managed: cookie page fails ECC  |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @ecc @update ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "none -", not "taken ARMED"
ECC, get reads the next block   |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @ecc1 @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "none -", not "taken ARMED"
update mode refused the image   |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @refuse ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "refused ARMED", not "taken ARMED"
managed: update mode refused    |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @refuse ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "refused ARMED", not "taken ARMED"
cookie block blank              |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @blank @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "none ffffffff", not "taken ARMED"
managed: cookie block blank     |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @blank @update ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "none ffffffff", not "taken ARMED"
cookie block all zero           |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @zero @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "none 00000000", not "taken ARMED"
managed: cookie block all zero  |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @zero @update ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "none 00000000", not "taken ARMED"
blank, no update mode record    |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @blank @boot ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode's record reads "", not "taken ARMED"
cookie neither set nor clear    |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @torn ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the FOTA cookie reads "43530000", neither set nor clear
another image taken             |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @other @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: "firmware" starts with the header "12345678 44332211 00001000", not the one armed (ARMED)
firmware unreadable at commit   |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @rawfw ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: "firmware" starts with the header "", not the one armed (ARMED)
install: firmware unreadable    |00000000|1|0  |      |  |Download=0 @rawfw ArtifactInstall=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the image header at the start of "firmware" cannot be read
install: firmware holds no image|00000000|1|0  |      |  |Download=0 @erasefw ArtifactInstall=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: "firmware" holds no image: its header reads "ffffffff ffffffff ffffffff"
checksum wrong after the stream |00000000|1|0  |      |  |Download=0 Cleanup=0|00000000
killed within Download          |43536464|1|0  |      |on|Cleanup=0|00000000
flashing failed                 |00000000|1|255|      |  |Download=1 Cleanup=0|00000000|upgrader: the flashing failed (status 255)
two payloads                    |00000000|2|0  |      |  |Download=1 Cleanup=0|00000000|upgrader: the artifact holds more than one payload
no payload                      |43536464|0|0  |      |  |Download=1 Cleanup=0|43536464
clear refused after the flashing|00000000|1|0  |clear |  |Download=1 Cleanup=1|43536464|upgrader: the FOTA cookie may still be set; the device may hand over at its next boot
cookie unreadable               |00000000|1|0  |get   |  |Download=1 Cleanup=1|00000000|upgrader: the FOTA cookie reads "" after clear, not 00000000
set refused                     |00000000|1|0  |set   |  |Download=0 ArtifactInstall=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000
rolled back before the reboot   |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactRollback=0 Cleanup=0|00000000
failed after the install        |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactFailure=0 Cleanup=0|00000000
CASES
)
while IFS='|' read -r name initial PAYLOADS flash refuse mark states want says; do
    [ -n "${name// /}" ] || continue
    name=${name%"${name##*[! ]}"}
    rm -rf "$work/tree" "$work/stderr" "$work/calls" "$work/update-mode" "$work/ecc" "$work/rawfw"
    : >"$work/firmware"
    mkdir -p "$work/tree/tmp" "$work/tree/streams"
    echo "$initial" >"$work/cookie"
    echo "${flash// /}" >"$work/flash"
    echo "${refuse// /}" >"$work/refuse"
    [ -z "${mark// /}" ] || : >"$work/tree/tmp/flashing"
    ok=1
    for s in $states; do
        if [[ $s == @* ]]; then
            state "$s" >/dev/null
            continue
        fi
        run=${s%=*}
        [[ $run != *@* ]] || { echo "${run#*@}" >"$work/refuse"; run=${run%@*}; }
        rm -f "$work/calls"
        got=$(state "$run")
        [ "$got" = "${s#*=}" ] || { echo "FAIL: $name: $s ended with $got"; ok=; }
        case $run in
        ArtifactReboot | ArtifactRollbackReboot)
            grep -qx reboot "$work/calls" 2>/dev/null || { echo "FAIL: $name: $run did not reboot"; ok=; }
            ;;
        esac
    done
    [ "$(cat "$work/cookie")" = "$want" ] ||
        { echo "FAIL: $name: the cookie is $(cat "$work/cookie"), not $want"; ok=; }
    says=${says//ARMED/$armed}
    [ -z "$says" ] || grep -qxF -- "$says" "$work/stderr" || { echo "FAIL: $name: no line: $says"; ok=; }
    if [ -z "$ok" ]; then
        sed 's/^/  /' "$work/stderr"
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
done <<<"$cases"
for s in NeedsArtifactReboot SupportsRollback; do
    mkdir -p "$work/tree/tmp"
    PATH=$work/bin:$PATH FAKE=$work sh "$module" $s "$work/tree" >"$work/stdout"
    [ "$(cat "$work/stdout")" = Yes ] || { echo "FAIL: $s answers $(cat "$work/stdout")"; failures=$((failures + 1)); }
done
[ "$failures" = 0 ]
