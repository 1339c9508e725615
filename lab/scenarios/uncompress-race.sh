# "uncompress" against a local user (uid 1000) who acts while it runs, in
# one boot.
#  - race: a payload (clear) with a world-writable folder "pub/" (1777),
#    1500 small files in it, then "pub/late/" and "pub/late/owned", then
#    300 more files. As soon as tar has made "pub/a0010", the user puts
#    "ln -s /etc/victim pub/late" (/etc/victim root's, 0700); in the swap
#    cases they swap the link back for a folder of theirs once tar has gone
#    past it (or has ended). In the move case they rename a file of root's
#    in "open/" (0777, no sticky bit), packed ahead of "pub/", once tar has
#    gone on. With fs.protected_symlinks 1 and 0: /etc/victim
#    keeps its mode, owner and (empty) contents whoever wins, and a status
#    0 comes only with every member of the payload in place; a refusal
#    names its reason in the log (the moved file: the check after tar).
#  - confined: a shell run the way "uncompress" runs tar (child-confined,
#    a lab program over the product's child code), with links in "system"
#    to /etc, absolute and through "..": it writes in "system" but creates,
#    writes and changes the mode of nothing elsewhere ("/", "/etc" and
#    "/mnt/modem" read-only for it), as on a kernel without nosymfollow.
#  - archive: what the user puts at "/tmp/bin.tgz" before the command (a
#    folder with files and links in it, a link to a root file, a FIFO, a
#    file of theirs) is taken away without being followed: the command
#    unpacks, the root file keeps its bytes and mode, and the archive is a
#    file of root's, mode 0600.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
# Four flashings of a payload of 1800 files, and four small ones.
export LAB_TIMEOUT=${LAB_TIMEOUT:-420}

host_tools

# The race payload, in the order tar meets its members.
mkdir -p src/race/pub/late src/race/open
printf 'kept' >src/race/open/f
chmod 0777 src/race/open
for i in $(seq -w 1 1500); do head -c 256 /dev/urandom >"src/race/pub/a$i"; done
printf 'owned' >src/race/pub/late/owned
for i in $(seq -w 1 300); do head -c 256 /dev/urandom >"src/race/pub/z$i"; done
chmod 1777 src/race/pub
chmod 0755 src/race/pub/late
tar --owner=0 --group=0 --numeric-owner --mtime=@0 --sort=name -C src/race -czf race.tgz .
"$TOOL" image create -o race.bin system:compressed,clear:race.tgz
(cd src/race && find . | sort) >race.tree
mkdir -p src/small/bin
printf 'app v4' >src/small/bin/app
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C src/small -czf small.tgz bin
"$TOOL" image create -o small.bin system:compressed,clear:small.tgz

{
    second_user_prelude
    cat <<'GUEST'
out=/tmp/out
mkdir -p $out
cat /proc/sys/fs/protected_symlinks >$out/protected_symlinks
# victim NAME: /etc/victim as root sees it (mode, owner, what it holds).
victim() {
    { stat -c '%a %u %g' /etc/victim; ls -A /etc/victim; } >$out/$1
}
# uncompress CASE IMAGE: flash the image, then one "uncompress" with a log of its own.
uncompress() {
    upgrader <"/tmp/$2" >/dev/null 2>&1
    echo $? >$out/$1.flash
    : >/2ndfile/uplog
    timeout 120 upgrader uncompress >/dev/null 2>$out/$1.err
    echo $? >$out/$1.status
    cp /2ndfile/uplog $out/$1.log
}

# ---- race: the user's link at "pub/late" while tar runs
rm -rf /etc/victim
mkdir -m 0700 /etc/victim
victim victim.before
# The user's part: waits for an early member, puts the link (noting
# whether it got there before tar's folder), and in the swap cases puts a
# folder of theirs back once tar is past it or done.
cat >/tmp/user.sh <<'USER'
case=$1 swap=$2
n=0
while [ ! -e /mnt/system/pub/a0010 ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n + 1)); done
if [ "$swap" = move ]; then
    mv /mnt/system/open/f /mnt/system/open/g && echo moved >/tmp/race/$case.planted
    exit 0
fi
if ln -s /etc/victim /mnt/system/pub/late 2>/dev/null; then
    echo planted >/tmp/race/$case.planted
else
    echo late >/tmp/race/$case.planted
fi
[ "$swap" = swap ] || exit 0
n=0
while [ ! -e /mnt/system/pub/z001 ] && [ ! -e /tmp/race/done ] && [ $n -lt 12000 ]; do
    sleep 0.01
    n=$((n + 1))
done
if [ -L /mnt/system/pub/late ] && rm /mnt/system/pub/late && mkdir /mnt/system/pub/late; then
    echo swapped >>/tmp/race/$case.planted
fi
USER
mkdir -p /tmp/race
chmod 1777 /tmp/race
for case in race-1-keep race-1-swap race-0-keep race-0-swap race-1-move; do
    protect=${case#race-}
    protect=${protect%%-*}
    swap=${case##*-}
    echo $protect >/proc/sys/fs/protected_symlinks
    rm -f /tmp/race/done
    # The user waits for this run's members, not the case before's.
    rm -rf /mnt/system/*
    upgrader </tmp/race.bin >/dev/null 2>&1
    echo $? >$out/$case.flash
    : >/2ndfile/uplog
    as_user "sh /tmp/user.sh $case $swap" &
    user=$!
    timeout 300 upgrader uncompress >/dev/null 2>$out/$case.err
    echo $? >$out/$case.status
    : >/tmp/race/done
    wait $user
    cp /2ndfile/uplog $out/$case.log
    cp /tmp/race/$case.planted $out/$case.planted 2>/dev/null || echo none >$out/$case.planted
    (cd /mnt/system && find . | sort) >$out/$case.tree
    stat -c '%F %u' /mnt/system/pub/late >$out/$case.late 2>&1
    cat /mnt/system/pub/late/owned >$out/$case.owned 2>/dev/null || echo missing >$out/$case.owned
    victim $case.victim
    # The next case starts from a victim as before.
    rm -rf /etc/victim
    mkdir -m 0700 /etc/victim
done
echo 1 >/proc/sys/fs/protected_symlinks

# ---- confined: what tar may change, links or not
rm -rf /mnt/system/*
mkdir -p /mnt/system/c
ln -s /etc /mnt/system/c/abs
ln -s ../../../etc /mnt/system/c/up
child-confined /mnt/system sh -c 'for f in /mnt/system/c/in /etc/out1 /mnt/system/c/abs/out2 \
    /mnt/system/c/up/out3 /mnt/modem/out4; do printf x >$f && echo "$f written"; done
    chmod 777 /mnt/system/c/abs/victim && echo "chmod done"
    mkdir /mnt/system/c/up/out5 && echo "mkdir done"
    exit 3' >$out/confined.out 2>$out/confined.err
echo $? >$out/confined.status
ls /etc /mnt/modem | grep -c '^out' >$out/confined.outside
victim confined.victim

# ---- archive: what the user put at "/tmp/bin.tgz"
mkdir -p /root
printf 'keep me\n' >/root/target
chmod 600 /root/target
for kind in folder link fifo theirs; do
    rm -rf /tmp/bin.tgz
    case $kind in
    folder) as_user 'mkdir -p /tmp/bin.tgz/d; touch /tmp/bin.tgz/x; ln -s /root/target /tmp/bin.tgz/d/l; ln -s /root /tmp/bin.tgz/r' ;;
    link) as_user 'ln -s /root/target /tmp/bin.tgz' ;;
    fifo) as_user 'mkfifo /tmp/bin.tgz' ;;
    theirs) as_user "printf 'mine' >/tmp/bin.tgz" ;;
    esac
    uncompress archive-$kind small.bin
    ls -ln /tmp/bin.tgz | awk '{ print $3, $1 }' >$out/archive-$kind.left
    cat /mnt/system/bin/app >$out/archive-$kind.app 2>/dev/null || echo missing >$out/archive-$kind.app
    { stat -c '%a %u' /root/target; cat /root/target; } >$out/archive-$kind.target
done
GUEST
} >story.sh

status=0
lab_check --script story.sh --no-display --file race.bin:/tmp/race.bin \
    --file small.bin:/tmp/small.bin || status=$?
expect_status 0 "$status" "the guest script"
[ -d out ] || fail "no results from the device"

found="found a compress image for ptn 'system'"
cleared="clear all content in '/mnt/system'"
report "race: fs.protected_symlinks was $(cat out/protected_symlinks)"
for case in race-1-keep race-1-swap race-0-keep race-0-swap race-1-move; do
    expect_bytes "out/$case.flash" '0\n'
    expect_same out/victim.before "out/$case.victim" "$case: /etc/victim"
    planted=$(tr '\n' ' ' <"out/$case.planted")
    status=$(cat "out/$case.status")
    case $status in
    0)
        # Every member in place: the tree as packed, "pub/late" a folder.
        expect_same race.tree "out/$case.tree" "$case: the tree of \"system\""
        expect_bytes "out/$case.late" 'directory 0\n'
        expect_bytes "out/$case.owned" 'owned'
        expect_bytes "out/$case.log" "${START}begin to check\nfirmware is ok\n%s\n%s\n" \
            "$found" "$cleared"
        ;;
    255)
        # Refused, with its reason: tar's own failure or the check after it.
        [ "$(head -n 5 "out/$case.log")" = "$(printf "${START}begin to check\nfirmware is ok\n%s\n%s" \
            "$found" "$cleared")" ] || fail "$case: the log begins otherwise: $(cat "out/$case.log")"
        reason=$(tail -n 1 "out/$case.log")
        case $reason in
        "uncompress error" | "link in the way at '/mnt/system/pub/late' after unpack" | \
            "payload member missing at '/mnt/system/pub/late/owned' after unpack" | \
            "payload member missing at '/mnt/system/open/f' after unpack") ;;
        *) fail "$case: refused for another reason: $reason" ;;
        esac
        report "$case: the user: $planted; 255, \"$reason\"; tar said: $(head -c 200 "out/$case.err" | tr '\n' ' ')"
        ;;
    *) fail "$case: status $status" ;;
    esac
    [ "$status" = 255 ] || report "$case: the user: $planted; 0, every member in place"
    # The user had made the link in time: the case tried what it means to.
    case $case:$planted in
    *-move:moved* | *-keep:planted* | *-swap:planted*) ;;
    *) fail "$case: the user did not act before tar got there ($planted)" ;;
    esac
done
# The file moved while tar went on: tar ends well, the check after it does not.
expect_bytes out/race-1-move.status '255\n'
expect_line out/race-1-move.log "payload member missing at '/mnt/system/open/f' after unpack"

# confined: the shell ran (its own status), wrote in "system" alone
expect_bytes out/confined.status '3\n'
expect_bytes out/confined.out '/mnt/system/c/in written\n'
expect_bytes out/confined.outside '0\n'
expect_same out/victim.before out/confined.victim "confined: /etc/victim"
report "confined: $(tr '\n' ' ' <out/confined.err)"

for kind in folder link fifo theirs; do
    expect_bytes "out/archive-$kind.flash" '0\n'
    expect_bytes "out/archive-$kind.status" '0\n'
    expect_bytes "out/archive-$kind.log" "${START}begin to check\nfirmware is ok\n%s\n%s\n" \
        "$found" "$cleared"
    expect_bytes "out/archive-$kind.left" '0 -rw-------\n'
    expect_bytes "out/archive-$kind.app" 'app v4'
    expect_bytes "out/archive-$kind.target" '600 0\nkeep me\n'
done
