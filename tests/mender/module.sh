#!/usr/bin/env bash
# The Mender update module's states, run in the orders the client runs them,
# against a stand-in `upgrader` that keeps the FOTA cookie in a file and can
# refuse a set, a clear or a read, and fail the flashing (leaving the cookie
# set, the worst a failed flashing could do). Each case: the states with the
# status each must end with, and the cookie afterwards.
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
chmod +x "$work/bin/upgrader"

# state NAME: runs the module's state NAME in the update's tree, feeding
# Download $PAYLOADS streams through the client's FIFOs; prints its status.
state() {
    local tree=$work/tree status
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
cases='
installed and committed         |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 NeedsArtifactReboot=0 ArtifactCommit=0 Cleanup=0|43536464
checksum wrong after the stream |00000000|1|0  |      |  |Download=0 Cleanup=0|00000000
killed within Download          |43536464|1|0  |      |on|Cleanup=0|00000000
flashing failed                 |00000000|1|255|      |  |Download=1 Cleanup=0|00000000|upgrader: the flashing failed (status 255)
two payloads                    |00000000|2|0  |      |  |Download=1 Cleanup=0|00000000|upgrader: the artifact holds more than one payload
no payload                      |43536464|0|0  |      |  |Download=1 Cleanup=0|43536464
clear refused after the flashing|00000000|1|0  |clear |  |Download=1 Cleanup=1|43536464|upgrader: the FOTA cookie may still be set; the device may hand over at its next boot
cookie unreadable               |00000000|1|0  |get   |  |Download=1 Cleanup=1|00000000|upgrader: the FOTA cookie reads "" after clear, not 00000000
set refused                     |00000000|1|0  |set   |  |Download=0 ArtifactInstall=1 ArtifactRollback=0 ArtifactFailure=0 Cleanup=0|00000000
rolled back                     |00000000|1|0  |      |  |Download=0 ArtifactInstall=0 ArtifactRollback=0 Cleanup=0|00000000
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
        got=$(state "${s%=*}")
        [ "$got" = "${s#*=}" ] || { echo "FAIL: $name: $s ended with $got"; ok=; }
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
[ "$failures" = 0 ]
