# Publishing progress while flashing (no modem here; it plays no part). A
# notifier put first on PATH records its arguments together with the
# progress item as it finds it, so each line shows that the item was written
# before the notifier ran. The shell's mask is 0, so a mode shows what the
# upgrader chose. Cases: a one-page image (only 0; a longer old item of mode
# 0666 is cut in place and given 0644), an image with as many bytes again
# beyond len (101 to 200 after 1 to 99, never 100; the item created 0644),
# and no item folder (a message, nothing created, the notifier still runs).
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/upgrade-common.bash"
host_tools

"$TOOL" image create --test-no-table --test-size $PAGE --test-seed 11 -o page.bin
len=$((128 * PAGE))
"$TOOL" image create --test-no-table --test-size $((12 + 2 * len)) --test-len $len --test-seed 12 -o beyond.bin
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

rm -r /tmp/nv
step no-folder 'upgrader </tmp/page.bin'
[ ! -e /tmp/nv ] || echo created >/tmp/out/no-folder.created
GUEST
} >check.sh
lab_run --file page.bin:/tmp/page.bin --file beyond.bin:/tmp/beyond.bin \
    --file check.sh:/tmp/check.sh --fetch /tmp/out:out -- sh /tmp/check.sh

expect_step page 0 ''
expected_flash_log page.bin '' >expected.uplog
expect_same expected.uplog out/page.uplog "the log of the one-page image"
expect_bytes out/page.notifier 'progress 0 0@\n'
expect_bytes out/page.item '0\0'
expect_bytes out/page.mode '%s\n' '-rw-r--r--'

expect_step beyond 0 ''
for ((n = 0; n <= 200; n++)); do
    [ $n = 100 ] || printf 'progress %d %d@\n' $n $n
done >expected.notifier
expect_same expected.notifier out/beyond.notifier "the notifier record"
expect_bytes out/beyond.item '200\0'
expect_bytes out/beyond.mode '%s\n' '-rw-r--r--'

expect_step no-folder 0 ''
# The one refusal, right behind the failed start of the modem link.
expected_flash_log page.bin '' set |
    sed "2s/^qmi message library not initialized\./&NVMANAGER: no such nv item 'tmp_upload_upgrade_file_progress'\\n/" \
        >expected.uplog
expect_same expected.uplog out/no-folder.uplog "the log without the item folder"
[ "$(grep -c 'NVMANAGER' out/no-folder.uplog)" = 1 ] || fail "not one NVMANAGER message"
expect_bytes out/no-folder.notifier 'progress 0 none\n'
expect_missing out/no-folder.created
