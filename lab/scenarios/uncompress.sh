# "uncompress" on the device, in one boot: an image whose table flags
# gzip-tar payloads for "system" (clear first) and "modem" is flashed, and
# the payloads land in the jffs2 mounts: trees and contents as packed on the
# host, names with a leading dot kept by the clear, symbolic links removed
# and not followed, tar's listing on standard output; all of it on flash when
# the command ends (a power cut right then loses nothing). A symbolic link planted
# at /tmp/bin.tgz leaves its target as it was. Then "modem" is reachable only
# through a bind mount whose mount point is made of shell syntax: a second
# image is unpacked there and no command in that name runs.
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"

host_tools

# The payloads, packed here by GNU tar (names listed in the order packed).
tree() { # DIR FILE CONTENT...
    local dir=$1
    shift
    while [ $# -gt 0 ]; do
        mkdir -p "$dir/$(dirname "$1")"
        printf '%s' "$2" >"$dir/$1"
        shift 2
    done
}
tree src/system bin/app 'app v2' etc/conf 'key=value' \
    'deep/a/b/name with blanks.txt' 'blanks' .hidden-in-archive 'packed dot file'
tree src/modem fw/modem.bin 'modem firmware' readme 'modem readme'
tree src/modem2 fw/modem.bin 'modem firmware 2' notes/new 'second image'
chmod 0755 src/system/bin/app
pack() { # ARCHIVE DIR MEMBER...
    local archive=$1 dir=$2
    shift 2
    tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$dir" -czf "$archive" "$@"
}
pack system.tgz src/system bin etc deep .hidden-in-archive
pack modem.tgz src/modem fw readme
pack modem2.tgz src/modem2 fw notes

"$TOOL" image create -o img1.bin system:compressed,clear:system.tgz modem:compressed:modem.tgz
"$TOOL" image create -o img2.bin modem:compressed,clear:modem2.tgz

cat >story.sh <<'GUEST'
out=/tmp/out
mkdir -p $out /tmp/cwd
# What the mounts hold before, and a link planted where the archive goes.
printf profile >/mnt/system/.profile
printf odd >/mnt/system/..odd
printf stale >/mnt/system/stale.txt
mkdir -p /mnt/system/olddir/sub /root/folder
printf x >/mnt/system/olddir/sub/x
printf victim >/root/victim
chmod 600 /root/victim
printf inside >/root/folder/inside
ln -s /root/victim /mnt/system/filelink
ln -s /root/folder /mnt/system/dirlink
printf keep >/mnt/modem/keep.txt
ln -s /root/victim /tmp/bin.tgz

uncompress() { # NAME: one run from a folder of its own, with its own log
    : >/2ndfile/uplog
    (cd /tmp/cwd && upgrader uncompress >$out/$1.out 2>$out/$1.err; echo $? >$out/$1.status)
    cp /2ndfile/uplog $out/$1.log
}

upgrader </tmp/img1.bin >/dev/null 2>&1; echo $? >$out/flash1.status
uncompress first
# The power cut right after status 0, no sync: every program and erase of
# "system" and "modem" from now on is torn or fails, the unmounts' flushes
# included, so the remounted partitions hold what was on flash when
# "uncompress" ended.
powercut window $CHIP_SYSTEM_FIRST $((CHIP_MODEM_END - 1))
powercut arm 1
umount /mnt/system
umount /mnt/modem
powercut down >$out/cut.down
powercut back
mount -t jffs2 /dev/mtdblock4 /mnt/system
mount -t jffs2 /dev/mtdblock5 /mnt/modem
stat -c '%F %a %h' /tmp/bin.tgz >$out/archive.stat
cp /tmp/bin.tgz $out/archive
cp /root/victim $out/victim
cp /root/folder/inside $out/inside
cp -a /mnt/system $out/system
cp -a /mnt/modem $out/modem

# "modem" mounted only at a point whose name is shell syntax (within the 63
# characters the mount table keeps).
evil='/mnt/e;touch${IFS}zz1;$(touch${IFS}zz2)`touch${IFS}zz3`&&'
mkdir -p "$evil"
mount --bind /mnt/modem "$evil"
umount /mnt/modem
grep -F " $evil " /proc/mounts | cut -d' ' -f1 >$out/evil.source
upgrader </tmp/img2.bin >/dev/null 2>&1; echo $? >$out/flash2.status
uncompress second
cp -a "$evil" $out/evil
find / -xdev -name 'zz[123]' >$out/ran
ls -A /tmp/cwd >$out/cwd
GUEST

status=0
lab_check --script story.sh --file img1.bin:/tmp/img1.bin --file img2.bin:/tmp/img2.bin || status=$?
expect_status 0 "$status" "the guest script"
[ -d out ] || fail "no results from the device"

# ---- the first image ---------------------------------------------------------
expect_bytes out/flash1.status '0\n'
expect_bytes out/first.status '0\n'
expect_bytes out/first.err ''
expect_bytes out/first.log "${START}begin to check\nfirmware is ok\n%s\n%s\n%s\n" \
    "found a compress image for ptn 'system'" "clear all content in '/mnt/system'" \
    "found a compress image for ptn 'modem'"
# tar's listing, one name a line, in archive order.
{ tar -tzf system.tgz; tar -tzf modem.tgz; } | sed 's,/$,,' >listing.expected
sed 's,/$,,' out/first.out | cmp -s - listing.expected || {
    diff listing.expected out/first.out >&2
    fail "tar's listing on standard output differs"
}

# The trees: what the archives hold, plus the dot names the clear keeps in
# "system" and the file "modem" had (no clear there).
mkdir -p expected
cp -a src/system expected/system
printf profile >expected/system/.profile
printf odd >expected/system/..odd
cp -a src/modem expected/modem
printf keep >expected/modem/keep.txt
for part in system modem; do
    diff -r --no-dereference "expected/$part" "out/$part" >&2 ||
        fail "/mnt/$part differs after the power cut behind status 0"
done
case $(cat out/cut.down) in
1) report "power cut behind status 0: an unmount's flush was torn, nothing lost" ;;
0) report "power cut behind status 0: nothing left to write" ;;
*) fail "powercut down: $(cat out/cut.down)" ;;
esac
[ "$(stat -c %a out/system/bin/app)" = 755 ] || fail "bin/app lost its mode"
# Links were removed, not followed; the planted archive link was replaced.
expect_bytes out/victim 'victim'
expect_bytes out/inside 'inside'
expect_bytes out/archive.stat 'regular file 600 1\n'
cmp -s out/archive modem.tgz || fail "/tmp/bin.tgz does not hold the last payload"

# ---- the second image, through the mount point made of shell syntax ----------
evil='/mnt/e;touch${IFS}zz1;$(touch${IFS}zz2)`touch${IFS}zz3`&&'
expect_bytes out/evil.source '/dev/mtdblock5\n'
expect_bytes out/flash2.status '0\n'
expect_bytes out/second.status '0\n'
expect_bytes out/second.log "${START}begin to check\nfirmware is ok\n%s\n%s\n" \
    "found a compress image for ptn 'modem'" "clear all content in '$evil'"
diff -r --no-dereference src/modem2 out/evil >&2 || fail "the bind mount does not hold the second image alone"
expect_bytes out/ran ''
expect_bytes out/cwd ''
