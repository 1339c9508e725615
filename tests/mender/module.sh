#!/usr/bin/env bash
# The Mender update module's states, run in the orders the client runs them
# (standalone and managed), against a stand-in `upgrader` that keeps the
# FOTA cookie in a file and can refuse a set, a clear or a read, and fail the
# flashing (leaving the cookie set, the worst a failed flashing could do).
# Between states, "@update" is a reboot through the device's update mode
# (it takes the image of a set cookie and erases the cookie's block),
# "@boot" a reboot whose update mode does not take it. Each case: the states with the status each
# must end with, and the cookie afterwards.
#   tests/mender/module.sh MODULE
set -uo pipefail
module=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/bin"
cat >"$work/bin/upgrader" <<'FAKE'
#!/bin/sh
# The cookie in $FAKE/cookie; $FAKE/refuse lists the commands the flash
# refuses (they still end with 0, as the upgrader's do); $FAKE/flash the
# flashing's status.
refused() { grep -qx "$1" "$FAKE/refuse" 2>/dev/null; }
echo "${1:-flash}" >>"$FAKE/calls"
case ${1:-} in
get) refused get || cat "$FAKE/cookie" ;;
set) refused set || echo 43536464 >"$FAKE/cookie" ;;
clear) refused clear || echo 00000000 >"$FAKE/cookie" ;;
'')
    cat >"$FAKE/flashed"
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
chmod +x "$work/bin/upgrader" "$work/bin/reboot"

# state NAME: runs the module's state NAME in the update's tree, feeding
# Download $PAYLOADS streams through the client's FIFOs; prints its status.
state() {
    local tree=$work/tree status
    case $1 in
    @update)
        if [ "$(cat "$work/cookie")" = 43536464 ]; then
            echo ffffffff >"$work/cookie"
            echo taken >>"$work/calls"
        fi
        echo 0
        return
        ;;
    @boot)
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
                head -c 300000 /dev/zero >"$tree/streams/p$i"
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
# | A LINE THE MODULE PRINTS ON STANDARD ERROR
# MARK: a Download of this update did not end. STATE@COMMAND=STATUS: COMMAND
# is refused from that state on.
cases='
installed, rebooted, committed  |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 NeedsArtifactReboot=0 @update ArtifactCommit=0 Cleanup=0|ffffffff
committed without the reboot    |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 NeedsArtifactReboot=0 ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the FOTA cookie is still set: the update mode has not taken the image (no reboot yet, or it refused the image)
not taken after the reboot      |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 NeedsArtifactReboot=0 @boot ArtifactCommit=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000
managed: taken                  |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 NeedsArtifactReboot=0 ArtifactReboot=0 @update ArtifactVerifyReboot=0 ArtifactCommit=0 Cleanup=0|ffffffff
managed: not taken              |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @boot ArtifactVerifyReboot=1 ArtifactRollback=0 ArtifactRollbackReboot=0 @update ArtifactVerifyRollbackReboot=0 ArtifactFailure=0 Cleanup=0|00000000
taken, then another failure     |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactReboot=0 @update ArtifactVerifyReboot=0 ArtifactRollback=1 ArtifactFailure=0 Cleanup=0|00000000|upgrader: the update mode has taken the image; the upgrader cannot bring the previous one back
rollback reboot, cookie set     |43536464|1|0  |clear |  |ArtifactVerifyRollbackReboot=1|43536464|upgrader: the FOTA cookie may still be set; the device may hand over at its next boot
rollback reboot, unreadable     |43536464|1|0  |get   |  |ArtifactVerifyRollbackReboot=1|00000000|upgrader: the FOTA cookie reads "" after clear, not 00000000
cookie unreadable at the commit |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 @update ArtifactCommit@get=1|ffffffff|upgrader: the FOTA cookie reads ""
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
'
while IFS='|' read -r name initial PAYLOADS flash refuse mark states want says; do
    [ -n "${name// /}" ] || continue
    name=${name%"${name##*[! ]}"}
    rm -rf "$work/tree" "$work/stderr" "$work/calls"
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
