# The device side of bench/report: every measurement of one lab boot, its
# results in /tmp/out (fetched by the report). Run by busybox sh as
#   sh /tmp/guest.sh
# with /tmp/large.bin, /tmp/small.bin, /tmp/large.sig (the large image's
# signature block), /tmp/bench-key.pem (its key), /tmp/openssl (the openssl
# command and its libssl), /tmp/payload.bin and /tmp/bench.conf (STRACE=0|1:
# whether this boot also counts kernel calls; FEEDS: the feed lines to
# measure a download through, one a line, "none" for none; PAYLOAD_OFFSET,
# PAYLOAD_LENGTH: where payload.bin's one payload lies) copied in. Times come from
# bench-phases (CLOCK_MONOTONIC of the device: virtual time under
# lab/run --icount).
set -u
. /tmp/bench.conf
out=/tmp/out
mkdir -p "$out"

(cd /sys/module/nandsim/parameters && for f in *; do echo "$f $(cat "$f")"; done) >"$out/nandsim"
(cd /sys/module/labparts/parameters && for f in sleep program_us read_us erase_us; do
    echo "$f $(cat "$f")"
done) >"$out/labparts"
for f in erasesize writesize oobsize size; do
    echo "$f $(cat /sys/class/mtd/mtd1/$f)"
done >"$out/geometry"
erase_size=$(cat /sys/class/mtd/mtd1/erasesize)
size_of() { wc -c <"$1"; }
blocks_of() { echo $((($(size_of "$1") + erase_size - 1) / erase_size)); }

# timed NAME COMMAND...: the command's time in NAME.phases, its standard
# error in NAME.stderr, its status in NAME.status.
timed() {
    name=$1
    shift
    bench-phases -o "$out/$name.phases" -- "$@" 2>"$out/$name.stderr"
    echo $? >"$out/$name.status"
}

# flash NAME IMAGE: the whole flashing from a pipe, its phases marked by
# the upgrade log's lines, its peak RSS by maxrss (last line of NAME.stderr).
# It starts with the cookie clear, as after a finished update (a set one
# would be cleared first: a block more read and written).
flash() {
    cat "$2" | flash_input "$1"
}

# flash_input NAME: the same, the image from standard input.
flash_input() {
    upgrader clear >/dev/null
    rm -f /2ndfile/uplog /tmp/notifier.log
    bench-phases -o "$out/$1.phases" -l /2ndfile/uplog -m 'mask:' \
        -m 'read and write finish' -m 'begin backup' -m 'backup nv end' \
        -m 'Set FOTA cookie done.' -m 'upgrader exit' -- maxrss upgrader 2>"$out/$1.stderr"
    echo $? >"$out/$1.status"
    cp /2ndfile/uplog "$out/$1.uplog"
}

# dump NAME IMAGE: nanddump of as many bytes as IMAGE has, timed into
# /dev/null (the upgrader's read-back keeps nothing either), then once more
# into a file, untimed, compared with IMAGE.
dump() {
    timed "$1" nanddump -q --bb=skipbad -l "$(size_of "$2")" -f /dev/null /dev/mtd1
    rm -f /tmp/dump
    nanddump -q --bb=skipbad -l "$(size_of "$2")" -f /tmp/dump /dev/mtd1
    if cmp -s -n "$(size_of "$2")" /tmp/dump "$2"; then echo same; else echo differs; fi >"$out/$1.cmp"
    rm -f /tmp/dump
}

# settle: waits until the rest of the device has been idle for a whole
# second (at most a minute). After the boot the kernel's jffs2 threads erase
# the blocks of the new file systems, which with chip delays takes seconds of
# CPU that the first measurement would otherwise share. What the loop itself
# costs (its shell and the sleep it waits on: in a wall-clock boot a few
# ticks a second) is taken off: it measures the others' work, not its own.
# Reads with the shell's own read, so the loop starts no process but sleep.
# A device that does not settle is noted in $out/settle (the report says so
# beside its figures).
cpu_ticks() { # sets busy and idle: the whole device's ticks since boot
    read -r _ user nice system idle _ irq softirq _ </proc/stat
    busy=$((user + nice + system + irq + softirq))
}
own_ticks() { # sets own: this shell's ticks and those of its waited-for children
    read -r own </proc/$$/stat
    set -- ${own#*) }
    own=$((${12} + ${13} + ${14} + ${15}))
}
settle() {
    tries=0 others=0 idled=0
    while [ $tries -lt 60 ]; do
        cpu_ticks
        own_ticks
        busy0=$busy idle0=$idle own0=$own
        sleep 1
        cpu_ticks
        own_ticks
        others=$((busy - busy0 - (own - own0)))
        idled=$((idle - idle0))
        [ $((others * 50)) -gt "$idled" ] || return 0
        tries=$((tries + 1))
    done
    echo "the device did not settle within a minute (its last second: $others ticks busy besides" \
        "the settle loop, $idled idle)" >"$out/settle"
}

qmi-modem serve --daemon
settle

timed idle maxrss upgrader bogus
flash small /tmp/small.bin
flash large /tmp/large.bin
dump ours-dump /tmp/large.bin

# The NV backup alone and the restore of its stream, for their peak RSS: both
# hold the stream in memory (the restore waits for the display that this
# boot has not, idle time).
timed backup maxrss upgrader backup
timed restore maxrss upgrader restore

# verify NAME: the verification pass of "uncompress" over the stored image.
verify() {
    rm -f /2ndfile/uplog
    bench-phases -o "$out/$1.phases" -l /2ndfile/uplog -m 'begin to check' -m 'firmware is ok' \
        -- upgrader uncompress >"$out/$1.stdout" 2>"$out/$1.stderr"
    echo $? >"$out/$1.status"
    cp /2ndfile/uplog "$out/$1.uplog"
}
verify verify

# The same image with its signature block (/tmp/large.sig), on the device
# with its key (/tmp/bench-key.pem): the flashing from a pipe, the
# verification pass and the flashing from the file.
mkdir -p /etc/upgrader/keys
cp /tmp/bench-key.pem /etc/upgrader/keys/
cat /tmp/large.bin /tmp/large.sig >/tmp/signed.bin
flash signed /tmp/signed.bin
verify signed-verify
flash_input signed-file </tmp/signed.bin
rm -rf /etc/upgrader /tmp/signed.bin

# The peer: mtd-utils on the same blocks, fed by the same kind of pipe.
timed peer-erase flash_erase -q /dev/mtd1 0 "$(blocks_of /tmp/large.bin)"
cat /tmp/large.bin | timed peer-write nandwrite -p -q /dev/mtd1 -
dump peer-dump /tmp/large.bin

# The large image from a file and downloaded from the device's own HTTP
# server (busybox httpd and wget on the loopback address), through each feed
# line of FEEDS (set by the report) and, for comparison, through none.
ifconfig lo 127.0.0.1 up
mkdir -p /srv/www
ln /tmp/large.bin /srv/www/large.bin 2>/dev/null || cp /tmp/large.bin /srv/www/large.bin
httpd -p 127.0.0.1:8080 -h /srv/www
flash_input fed-file </tmp/large.bin
i=0
printf '%s\n' "$FEEDS" | while IFS= read -r feed; do
    i=$((i + 1))
    if [ "$feed" = none ]; then
        wget -q -O - http://127.0.0.1:8080/large.bin | flash_input fed-$i
    else
        wget -q -O - http://127.0.0.1:8080/large.bin | $feed | flash_input fed-$i
    fi
done

# The backup's parts: the modem's round trip, a log line, a publication.
rm -f /2ndfile/uplog
bench-calls qmi 1 >"$out/calls"
bench-calls log 6877 >>"$out/calls"
rm -f /2ndfile/uplog
bench-calls progress 100 >>"$out/calls"
bench-crc32 >"$out/crc32"
# The digest's own rate, and OpenSSL's command line for it (Debian's
# openssl:armhf, in /tmp/openssl with its libssl).
bench-sha256 >"$out/sha256"
for bytes in 2048 16384; do
    LD_LIBRARY_PATH=/tmp/openssl OPENSSL_CONF=/dev/null /tmp/openssl/openssl speed -elapsed \
        -seconds 2 -bytes $bytes sha256 2>/dev/null | tail -n 1 >"$out/openssl-speed.$bytes"
done

# "uncompress" of a payload into "system", then the same work by hand, each
# into the cleared "system": the unpack alone as it was before the test, the
# test's parts, and a streaming peer straight from the flash. Each ends with
# the file system synced, as "uncompress" does.
# files_of NAME: the files and bytes unpacked, then "system" cleared and the
# device idle again: jffs2 erases the blocks the files took in the
# background, and each run must start from the same state.
files_of() {
    echo "$(find /mnt/system/data -type f | wc -l) $(cat /mnt/system/data/* | wc -c)" >"$out/$1.files"
    rm -rf /mnt/system/*
    sync
    settle
}
upgrader </tmp/payload.bin >/dev/null 2>&1
rm -rf /mnt/system/*
sync
settle
rm -f /2ndfile/uplog
bench-phases -o "$out/unpack.phases" -l /2ndfile/uplog -m 'firmware is ok' \
    -m "found a compress image for ptn 'system'" -m "clear all content in '/mnt/system'" \
    -- upgrader uncompress >/dev/null 2>"$out/unpack.stderr"
echo $? >"$out/unpack.status"
cp /2ndfile/uplog "$out/unpack.uplog"
files_of unpack
timed unpack-zx sh -c 'tar zxf /tmp/bin.tgz -C /mnt/system && sync -f /mnt/system'
files_of unpack-zx
timed unpack-gunzip sh -c 'gunzip -c /tmp/bin.tgz >/tmp/unpacked.tar'
timed unpack-tf sh -c 'tar tf /tmp/unpacked.tar >/dev/null'
timed unpack-xf sh -c 'tar xf /tmp/unpacked.tar -C /mnt/system && sync -f /mnt/system'
rm -f /tmp/unpacked.tar
files_of unpack-xf
page=$(cat /sys/class/mtd/mtd1/writesize)
end=$(((PAYLOAD_OFFSET + PAYLOAD_LENGTH + page - 1) / page * page))
timed unpack-peer sh -c "nanddump -q --bb=skipbad -l $end /dev/mtd1 | tail -c +$((PAYLOAD_OFFSET + 1)) |
    head -c $PAYLOAD_LENGTH | tar zx -C /mnt/system && sync -f /mnt/system"
files_of unpack-peer

if [ "$STRACE" = 1 ]; then
    # Kernel calls of the same work: the difference between the two images
    # is what the additional blocks cost. Without the modem and the log the
    # fixed part (the backup's 1145 reads and 6877 log lines) shrinks to
    # failed calls, and the traced runs end sooner; the image's blocks are
    # flashed as before.
    qmi-modem stop
    mv /2ndfile /2ndfile.away
    for s in small large; do
        upgrader clear >/dev/null
        cat /tmp/$s.bin | strace -c -f -o "$out/strace.ours.$s" upgrader 2>/dev/null
        echo $? >"$out/strace.ours.$s.status"
        strace -c -f -o "$out/strace.erase.$s" flash_erase -q /dev/mtd1 0 "$(blocks_of /tmp/$s.bin)"
        cat /tmp/$s.bin | strace -c -f -o "$out/strace.write.$s" nandwrite -p -q /dev/mtd1 -
        strace -c -f -o "$out/strace.dump.$s" \
            nanddump -q --bb=skipbad -l "$(size_of /tmp/$s.bin)" -f /dev/null /dev/mtd1
    done
    mv /2ndfile.away /2ndfile
fi
echo done >"$out/complete"
