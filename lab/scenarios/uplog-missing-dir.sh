# Without /2ndfile nothing is logged and nothing is created: the commands
# behave as with it.
. "$(dirname "$0")/../lib.sh"

cat >check.sh <<'GUEST'
mkdir -p /tmp/out
upgrader bogus >/tmp/out/with.stdout
echo $? >/tmp/out/with.status
rm -rf /2ndfile
upgrader bogus >/tmp/out/without.stdout
echo $? >/tmp/out/without.status
[ -e /2ndfile ] && echo "/2ndfile was created" >/tmp/out/created
exit 0
GUEST
status=0
lab_check --fetch /2ndfile:2ndfile 2>err || status=$?
expect_status 0 "$status" "the guest script"
expect_bytes out/with.status '255\n'
expect_bytes out/without.status '255\n'
cmp -s out/with.stdout out/without.stdout || fail "the output differs without /2ndfile"
expect_missing out/created
expect_missing 2ndfile
