# Every run logs the start message into /2ndfile/uplog; a word that is not a
# command (letter case, a trailing blank, further letters, the empty word)
# ends with 255 and logs nothing else.
. "$(dirname "$0")/../lib.sh"

cat >words.sh <<'GUEST'
mkdir -p /tmp/out
i=0
for word in bogus Get "get " getx UNCOMPRESS "" backupp "restore "; do
    i=$((i + 1))
    rm -f /2ndfile/uplog
    upgrader "$word" >/tmp/out/$i.stdout 2>/tmp/out/$i.stderr
    echo $? >/tmp/out/$i.status
    cp /2ndfile/uplog /tmp/out/$i.uplog
done
GUEST
lab_run --file words.sh:/tmp/words.sh --fetch /tmp/out:out -- sh /tmp/words.sh
for i in 1 2 3 4 5 6 7 8; do
    expect_bytes "out/$i.status" '255\n'
    expect_bytes "out/$i.uplog" 'Upgrader enter 201412121111\n'
    expect_bytes "out/$i.stdout" ''
    expect_bytes "out/$i.stderr" ''
done

# The log is appended to, never truncated.
lab_run --fetch /2ndfile/uplog:uplog -- 'printf "before\n" >/2ndfile/uplog; upgrader x; upgrader y; true'
expect_bytes uplog 'before\nUpgrader enter 201412121111\nUpgrader enter 201412121111\n'
