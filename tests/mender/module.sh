#!/usr/bin/env bash
# The Mender update module's states, run in the orders the client runs them
# (standalone and managed), against stand-ins: an `upgrader` that keeps the
# FOTA cookie in a file and "firmware" in another, and can refuse a set, a
# clear or a read, and fail the flashing (leaving the cookie set, the worst a
# failed flashing could do); a `nanddump` that reads that "firmware"; the
# module's /proc/mtd and its release file moved into the test's folder. The
# artifact is named release-2 (the header the client gives the module), its
# image's payload carries the release file "release-2", the running system's
# reads "release-1". Between states, events on the device (each a word
# starting with "@"):
#   @update  a reboot through the update mode: it takes the image of a set
#            cookie (erases the cookie's block), and the boot then runs
#            "uncompress", which unpacks the release file of an image that
#            verifies (the artifact's, "release-2"; the other's, "release-3")
#   @boot    a reboot whose update mode does not take it
#   @refuse  a reboot through an update mode that refuses the image: it
#            erases the cookie's block; the boot runs no "uncompress"
#   @unpack  a reboot through the update mode that takes the image, whose
#            "uncompress" then fails before it unpacks the release file
#   @cut     a flashing of the same image cut short (255): "firmware" keeps
#            the header and half the image, the cookie cleared
#   @other   another image flashed whole: another header, the cookie set
#   @ecc     the cookie's page fails its ECC from now on, until it is
#            written again: `get` reads nothing, the update mode no cookie
#   @ecc1    the same, with a `get` that passes over the failing block and
#            reads the erased one behind it (ffffffff)
#   @blank   the cookie's block erased (ffffffff), not by the update mode
#   @zero    the cookie's block all zero, not by the update mode
#   @torn    the cookie reads neither set nor clear (43530000)
#   @rawfw   the page at the start of "firmware" fails its ECC
#   @erasefw "firmware" erased
#   @release=TEXT  the release file now holds TEXT (printf's escapes)
#   @link    the release file a link to a file holding "release-2"
#   @folder  the release file a folder
#   @gone    the release file removed
#   @named=NAME  the artifact named NAME
#   @noname  the client gave no artifact name
# Each case: the states with the status each must end with, and the cookie
# afterwards.
#   tests/mender/module.sh MODULE
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The module with the device's paths moved into $work.
release_file=$work/system/etc/upgrader-release
# The hand-over library beside it in the tree (integrations/common).
handover=$(cd "$(dirname "$1")/../common" && pwd)/upgrader-handover.sh
sed -e "s|^proc_mtd=/proc/mtd\$|proc_mtd=$work/mtd|" \
    -e "s|^release_file=/mnt/system/etc/upgrader-release\$|release_file=$release_file|" \
    -e "s|^handover=/usr/share/upgrader/upgrader-handover.sh\$|handover=$handover|" "$1" >"$work/module"
module=$work/module
[ "$(grep -c "^proc_mtd=$work/mtd\$\|^release_file=$release_file\$\|^handover=$handover\$" "$module")" = 3 ] ||
    { echo "FAIL: the module's proc_mtd=, release_file= and handover= lines are not where the test moves them"; exit 1; }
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
    local rel=${release_file%/*}
    case $1 in
    @update | @unpack)
        [ ! -f "$work/ecc" ] && [ "$(cat "$work/cookie")" = 43536464 ] || return 0
        echo ffffffff >"$work/cookie"
        [ "$1" = @update ] || return 0
        # "uncompress": only an image that verifies is unpacked.
        if cmp -s "$work/firmware" "$work/payload"; then
            echo release-2 >"$release_file"
        elif cmp -s "$work/firmware" "$work/other"; then
            echo release-3 >"$release_file"
        fi
        ;;
    @boot) ;;
    @refuse) [ "$(cat "$work/cookie")" != 43536464 ] || echo ffffffff >"$work/cookie" ;;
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
    @release=*) printf '%b' "${1#@release=}" >"$release_file" ;;
    @link)
        echo release-2 >"$rel/elsewhere"
        rm -f "$release_file" && ln -s elsewhere "$release_file"
        ;;
    @folder) rm -f "$release_file" && mkdir "$release_file" ;;
    @gone) rm -f "$release_file" ;;
    @named=*) echo "${1#@named=}" >"$work/tree/header/artifact_name" ;;
    @noname) rm -f "$work/tree/header/artifact_name" ;;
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
# | A LINE THE MODULE PRINTS ON STANDARD ERROR (ARMED: the payload's header,
# RELEASE: the release file's path)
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
the boot's uncompress failed    |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @unpack ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
managed: uncompress failed      |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @unpack ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
flashing cut short after install|00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @cut @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
managed: flashing cut short     |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @cut ArtifactReboot=0 @update ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
cookie page fails its ECC       |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @ecc @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the FOTA cookie cannot be read: the hand-over is not known to be taken
managed: cookie page fails ECC  |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @ecc @update ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
ECC, get reads the next block   |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @ecc1 @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
update mode refused the image   |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @refuse ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
managed: update mode refused    |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @refuse ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
cookie block blank              |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @blank @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
managed: cookie block blank     |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @blank @update ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
cookie block all zero           |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @zero @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
managed: cookie block all zero  |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @zero @update ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
blank, no reboot through it     |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @blank @boot ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-1", not "release-2": the running system is not that release
cookie neither set nor clear    |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @torn ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the FOTA cookie reads "43530000", neither set nor clear
another image taken             |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @other @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: "firmware" starts with the header "12345678 44332211 00001000", not the one armed (ARMED)
firmware unreadable at commit   |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @rawfw ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: "firmware" starts with the header "", not the one armed (ARMED)
install: firmware unreadable    |00000000|1|0  |      |  |Download=0 @rawfw ArtifactInstall=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the image header at the start of "firmware" cannot be read
install: firmware holds no image|00000000|1|0  |      |  |Download=0 @erasefw ArtifactInstall=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: "firmware" holds no image: its header reads "ffffffff ffffffff ffffffff"
taken, committed a boot later   |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @boot ArtifactCommit=0 Cleanup=0|ffffffff|
release file without line end   |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @release=release-2 ArtifactCommit=0 Cleanup=0|ffffffff|
release file with a second line |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @release=release-2\nrelease-2\n ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-2\nrelease-2", not "release-2": the running system is not that release
release file a longer name      |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @release=release-20\n ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-20", not "release-2": the running system is not that release
release file a link             |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @link ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" is a link, not the file the image unpacked
managed: release file a link    |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @update @link ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" is a link, not the file the image unpacked
release file a folder           |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @folder ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" is not a regular file
release file missing            |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update @gone ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: no release file "RELEASE": the running system is not release "release-2"
payload names another release   |00000000|1|0  |      |  |Download=0 @named=release-9 ArtifactInstall=0 @update ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the release file "RELEASE" reads "release-2", not "release-9": the running system is not that release
install: already that release   |00000000|1|0  |      |  |Download=0 @release=release-2\n ArtifactInstall=1 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the running system already is release "release-2" ("RELEASE"): its commit could not tell the new image from it; give the artifact another name
install: no artifact name       |00000000|1|0  |      |  |Download=0 @noname ArtifactInstall=1 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the artifact's name cannot be read from "TREE/header/artifact_name"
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
    rm -rf "$work/tree" "$work/stderr" "$work/calls" "$work/ecc" "$work/rawfw" "$work/system"
    : >"$work/firmware"
    mkdir -p "$work/tree/tmp" "$work/tree/streams" "$work/tree/header" "${release_file%/*}"
    echo release-2 >"$work/tree/header/artifact_name"
    echo release-1 >"$release_file"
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
    says=${says//RELEASE/$release_file}
    says=${says//TREE/$work/tree}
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
