# upgrader-handover.sh: the hand-over from an OTA client to the upgrader, the
# part every client shares (the Mender update module and the SWUpdate
# handler source it from /usr/share/upgrader/upgrader-handover.sh):
# feeding an image, setting and clearing the FOTA cookie with each read
# back, the image header at the start of "firmware", and the three signs
# that, after the reboot, the device runs the image that was armed.
# POSIX shell; needs `upgrader`, `dd`, `nanddump`, `od`, `awk` and `head`
# (busybox's applets do). Messages go to standard error and begin with
# "upgrader: ".
#
# The caller may set, before sourcing it:
#   proc_mtd      the device's flash partitions (default /proc/mtd)
#   release_file  where the running system carries the name of its release
#                 (default /mnt/system/etc/upgrader-release, the lab's: the
#                 file the image's payload for "system" puts in place)
#   scratch       a folder of the caller's own for the page `header` reads
#                 (default /tmp)
: "${proc_mtd:=/proc/mtd}"
: "${release_file:=/mnt/system/etc/upgrader-release}"
: "${scratch:=/tmp}"

# The FOTA cookie as `upgrader get` prints it.
handover_set=43536464
handover_clear=00000000

# feed: the feed line. A pipe may hand over less than the first page, which
# the upgrader refuses; dd writes whole blocks of 4096 bytes (PIPE_BUF, so
# the first read gets a whole page of up to 4096 bytes) and reads its input
# 64 KiB at a time (see upgrader(8)).
feed() {
    dd ibs=65536 obs=4096 status=none
}

# download STREAM: flashes STREAM's bytes, then drains what the upgrader
# left unread, so that the writer never waits on a reader gone. Prints the
# upgrader's status.
download() {
    feed <"$1" | {
        upgrader 3>&-
        echo $? >&3
        cat >/dev/null
    } 3>&1 >&2
}

# cookie COMMAND WANT: runs `upgrader COMMAND` and reads the cookie back;
# fails unless `upgrader get` prints WANT (`set` and `clear` end with 0
# even when the flash refused them).
cookie() {
    upgrader "$1" >/dev/null
    got=$(upgrader get)
    [ "$got" = "$2" ] && return 0
    echo "upgrader: the FOTA cookie reads \"$got\" after $1, not $2" >&2
    return 1
}

# disarm: clears the cookie and reads it back.
disarm() {
    cookie clear $handover_clear && return 0
    echo "upgrader: the FOTA cookie may still be set; the device may hand over at its next boot" >&2
    return 1
}

# header: prints the image header at the start of "firmware" (its first
# good block, where the upgrader writes it) as "MASK CRC LEN", each word in
# eight hex digits; fails, printing nothing, when the page cannot be read.
header() {
    dev=$(awk '$4 == "\"firmware\"" { sub(":", "", $1); print "/dev/" $1 }' "$proc_mtd")
    [ -n "$dev" ] || return 1
    rm -f "$scratch/page"
    # A page whose errors the ECC cannot correct holds no header.
    if nanddump --bb=skipbad -l 12 -f "$scratch/page" "$dev" >/dev/null 2>"$scratch/page.err" &&
        ! grep -q uncorrectable "$scratch/page.err"; then
        # shellcheck disable=SC2046 # the twelve bytes, one a word
        set -- $(od -An -tx1 -N12 -v "$scratch/page")
    else
        set --
    fi
    rm -f "$scratch/page" "$scratch/page.err"
    [ $# = 12 ] || return 1
    # The header's words are little-endian.
    echo "$4$3$2$1 $8$7$6$5 ${12}${11}${10}$9"
}

# stored_image: prints the header at the start of "firmware" when it is an
# image's (its mask 0x12345678); fails with a line otherwise.
stored_image() {
    h=$(header) || {
        echo "upgrader: the image header at the start of \"firmware\" cannot be read" >&2
        return 1
    }
    [ "${h%% *}" = 12345678 ] || {
        echo "upgrader: \"firmware\" holds no image: its header reads \"$h\"" >&2
        return 1
    }
    echo "$h"
}

# release: prints what the release file holds, with its line ends (up to
# 4 KiB, more than a name); fails when it is no regular file or cannot be
# read.
release() {
    [ -f "$release_file" ] && [ ! -L "$release_file" ] || return 1
    r=$(head -c 4096 "$release_file" && echo .) || return 1
    printf '%s' "${r%.}"
}

# shown: standard input on one line, each line end but the last as "\n".
shown() {
    awk 'BEGIN { ORS = "" } { if (NR > 1) print "\\n"; print }'
}

# carries NAME: the release file holds NAME alone on one line.
carries() {
    r=$(release && echo .) || return 1
    r=${r%.}
    [ "$r" = "$1" ] || [ "$r" = "$1
" ]
}

# taken ARMED NAME: the device runs the image armed with the header ARMED
# ("MASK CRC LEN") for the release NAME, on three signs, all required: the
# cookie reads clear (00000000 as `upgrader clear` leaves it, or ffffffff,
# the block erased; not set, not unreadable, nothing else), "firmware" still
# starts with ARMED, and the release file is a regular file (not a link)
# holding NAME alone on one line. Prints a line for each sign that is
# missing, and fails when one is.
taken() {
    missing=0
    got=$(upgrader get)
    case $got in
    "$handover_clear" | ffffffff) ;;
    "$handover_set")
        echo "upgrader: the FOTA cookie is still set: the update mode has not taken the image (no reboot yet, or it refused the image)" >&2
        missing=1
        ;;
    '')
        echo "upgrader: the FOTA cookie cannot be read: the hand-over is not known to be taken" >&2
        missing=1
        ;;
    *)
        echo "upgrader: the FOTA cookie reads \"$got\", neither set nor clear" >&2
        missing=1
        ;;
    esac
    now=$(header)
    [ "$now" = "$1" ] || {
        echo "upgrader: \"firmware\" starts with the header \"$now\", not the one armed ($1)" >&2
        missing=1
    }
    if [ -L "$release_file" ]; then
        echo "upgrader: the release file \"$release_file\" is a link, not the file the image unpacked" >&2
        missing=1
    elif [ ! -e "$release_file" ]; then
        echo "upgrader: no release file \"$release_file\": the running system is not release \"$2\"" >&2
        missing=1
    elif [ ! -f "$release_file" ]; then
        echo "upgrader: the release file \"$release_file\" is not a regular file" >&2
        missing=1
    elif ! carries "$2"; then
        # printf: an echo may expand the \n shown.
        printf 'upgrader: the release file "%s" reads "%s", not "%s": the running system is not that release\n' \
            "$release_file" "$(release | shown)" "$2" >&2
        missing=1
    fi
    return $missing
}

# keep_record DIR ARMED NAME: records what is armed (the header, the
# release's name) in DIR, read back and synced, so that a check after the
# reboot finds it; fails with a line when it cannot be kept.
keep_record() {
    rm -f "$1/armed" "$1/name"
    echo "$2" >"$1/armed"
    echo "$3" >"$1/name"
    sync
    if [ "$(cat "$1/armed" 2>/dev/null)" != "$2" ] || [ "$(cat "$1/name" 2>/dev/null)" != "$3" ]; then
        echo "upgrader: the record of the image armed cannot be kept in $1" >&2
        return 1
    fi
}
