# Publishing progress while flashing (no modem here; it plays no part). A
# notifier put first on PATH records its arguments together with the
# progress item as it finds it, so each line shows that the item was written
# before the notifier ran. The shell's mask is 0, so a mode shows what the
# upgrader chose. Cases: a one-page image (only 0; a longer old item of mode
# 0666 is cut in place and given 0644), an image with as much behind len as
# the flashing takes (the largest signature block's 188 bytes and a page: 1 to 99,
# nothing past; the item created 0644), the one-page image with 4 MiB behind
# it (255 with its line, only 0 published, three pages read and two written,
# the rest of "firmware" untouched), and no item folder (a message, nothing
# created, the notifier still runs).
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

"$TOOL" image create --test-no-table --test-size $PAGE --test-seed 11 -o page.bin
len=$((128 * PAGE))
"$TOOL" image create --test-no-table --test-size $((12 + len + 188 + PAGE)) --test-len $len --test-seed 12 -o beyond.bin
{ cat page.bin && head -c $((4 * 1024 * 1024)) /dev/urandom; } >past.bin
{
    guest_prelude
    cat <<'GUEST'
item=/tmp/nv/tmp_upload_upgrade_file_progress
mkdir -p /tmp/bin
cat >/tmp/bin/notifier <<'NOTIFIER'
#!/bin/sh
if [ -f /tmp/nv/tmp_upload_upgrade_file_progress ]; then
    echo "$* $(tr '\0' '@' </tmp/nv/tmp_upload_upgrade_file_progress)" >>/tmp/notifier.log
else
    echo "$* none" >>/tmp/notifier.log
fi
NOTIFIER
chmod 755 /tmp/bin/notifier
export PATH=/tmp/bin:$PATH
umask 000

printf '123456789\000old' >$item
step page 'upgrader </tmp/page.bin'
cp $item /tmp/out/page.item
ls -l $item | cut -c 1-10 >/tmp/out/page.mode

rm $item
step beyond 'upgrader </tmp/beyond.bin'
cp $item /tmp/out/beyond.item
ls -l $item | cut -c 1-10 >/tmp/out/beyond.mode

# What the flashing read of the file: the offset of the descriptor it shared.
upgrader clear 2>/dev/null
flash_erase -q /dev/mtd1 0 0
exec 3</tmp/past.bin
step past 'upgrader <&3'
sed -n 's/^pos:[[:space:]]*//p' /proc/$$/fdinfo/3 >/tmp/out/past.read
exec 3<&-
nanddump --bb=skipbad -l $((2 * 131072)) -f /tmp/out/past.dump /dev/mtd1 2>/dev/null

rm -r /tmp/nv
step no-folder 'upgrader </tmp/page.bin'
[ ! -e /tmp/nv ] || echo created >/tmp/out/no-folder.created
GUEST
} >check.sh
lab_check --file page.bin:/tmp/page.bin --file beyond.bin:/tmp/beyond.bin --file past.bin:/tmp/past.bin

expect_step page 0 ''
expected_flash_log page.bin '' >expected.uplog
expect_same expected.uplog out/page.uplog "the log of the one-page image"
expect_bytes out/page.notifier 'progress 0 0@\n'
expect_bytes out/page.item '0\0'
expect_bytes out/page.mode '%s\n' '-rw-r--r--'

expect_step beyond 0 ''
expected_flash_log beyond.bin '' set >expected.uplog
expect_same expected.uplog out/beyond.uplog "the log of the image with bytes behind len"
for ((n = 0; n < 100; n++)); do
    printf 'progress %d %d@\n' $n $n
done >expected.notifier
expect_same expected.notifier out/beyond.notifier "the notifier record"
expect_bytes out/beyond.item '99\0'
expect_bytes out/beyond.mode '%s\n' '-rw-r--r--'

# The one page and 4 MiB: the third page read crosses the bound (len, 188
# and a page) and is neither written nor published; nothing more is read.
expect_step past 255 ''
{
    printf "${START}qmi message library not initialized."
    header_line past.bin
    printf "${COOKIE_READ}input goes on more than %d bytes past firmware len %d\n" $((188 + PAGE)) $((PAGE - 12))
    printf 'Release not successful \nupgrader exit\n'
} >expected.uplog
expect_same expected.uplog out/past.uplog "the log of the one page with 4 MiB behind it"
expect_bytes out/past.notifier 'progress 0 0@\n'
expect_bytes out/past.read '%d\n' $((3 * PAGE))
head -c $((2 * PAGE)) past.bin >past.written
expect_image_at out/past.dump past.written
expect_fill out/past.dump "$BLOCK" "$BLOCK" 377

expect_step no-folder 0 ''
# The one refusal, right behind the failed start of the modem link.
expected_flash_log page.bin '' |
    sed "2s/^qmi message library not initialized\./&NVMANAGER: no such nv item 'tmp_upload_upgrade_file_progress'\\n/" \
        >expected.uplog
expect_same expected.uplog out/no-folder.uplog "the log without the item folder"
[ "$(grep -c 'NVMANAGER' out/no-folder.uplog)" = 1 ] || fail "not one NVMANAGER message"
expect_bytes out/no-folder.notifier 'progress 0 none\n'
expect_missing out/no-folder.created
