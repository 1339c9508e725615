# The flash layer on nandsim with initial bad blocks: the contract cases that
# also run over the host's kernel double (test_contract), then checks with
# tools we did not write: nanddump reads back what the partition writer
# wrote, and the partition reader reads what nandwrite wrote.
. "$(dirname "$0")/../lib.sh"

# Chip blocks 2 and 5 of "firmware", the first and the last block of "fota",
# block 3 of "scrub" (tests/contract/backend.h picks the same; lab/chip.env).
bad=badblocks=$((CHIP_FIRMWARE_FIRST + 2)),$((CHIP_FIRMWARE_FIRST + 5)),$CHIP_FOTA_FIRST
bad=$bad,$((CHIP_FOTA_FIRST + CHIP_FOTA_BLOCKS - 1)),$((CHIP_SCRUB_FIRST + 3))
block=$CHIP_BLOCK_SIZE

# Written by the product: three and a bit blocks. Prepared by nandwrite: two
# and a bit.
head -c $((3 * block + 5000)) /dev/urandom >written
head -c $((2 * block + 777)) /dev/urandom >prepared

cat >check.sh <<GUEST
mkdir -p /tmp/out
test_contract >/tmp/out/contract.log 2>&1
echo \$? >/tmp/out/contract.status

flash-driver write firmware </tmp/written 2>/tmp/out/write.err
echo \$? >/tmp/out/write.status
nanddump -q --bb=skipbad -l $((4 * block)) -f /tmp/out/written.skipbad /dev/mtd1
nanddump -q --bb=dumpbad -l $((6 * block)) -f /tmp/out/written.raw /dev/mtd1

flash_erase -q /dev/mtd2 0 0 2>/tmp/out/erase.log
nandwrite -q -p /dev/mtd2 /tmp/prepared
flash-driver read fota $((2 * block + 777)) >/tmp/out/prepared.read 2>/tmp/out/read.err
echo \$? >/tmp/out/read.status
GUEST

lab_check --nand "$bad" --file written:/tmp/written --file prepared:/tmp/prepared

# The same cases as on the host.
if [ "$(cat out/contract.status)" != 0 ]; then
    cat out/contract.log >&2
    fail "the contract cases fail on nandsim"
fi
grep -q '^\[  PASSED  \] ' out/contract.log || fail "the contract cases did not run"

# The writer: the data skip the bad blocks 2 and 5 and the last block is
# completed with zeros.
expect_status 0 "$(cat out/write.status)" "flash-driver write"
expect_bytes out/write.err '%s\n' \
    'mtd: successfully wrote block at 0' \
    'mtd: successfully wrote block at 20000' \
    'mtd: not writing bad block at 0x00040000 (ret 1 errno 0)' \
    'mtd: successfully wrote block at 60000' \
    'mtd: successfully wrote block at 80000'
head -c $((4 * block - (3 * block + 5000))) /dev/zero >padding
cat written padding >padded
cmp -s padded out/written.skipbad || fail "nanddump does not read back what the writer wrote"
# Where the bytes landed on the chip: blocks 0, 1, 3, 4; the bad ones untouched.
head -c $((2 * block)) padded >expect.raw
head -c "$block" /dev/zero | tr '\0' '\377' >>expect.raw
tail -c +$((2 * block + 1)) padded >>expect.raw
head -c "$block" /dev/zero | tr '\0' '\377' >>expect.raw
cmp -s expect.raw out/written.raw || fail "the raw dump shows the data elsewhere than around blocks 2 and 5"

# The reader: what nandwrite put after fota's bad first block.
expect_status 0 "$(cat out/read.status)" "flash-driver read"
cmp -s prepared out/prepared.read || fail "the reader does not read what nandwrite wrote"
expect_bytes out/read.err '%s\n' 'mtd: MEMGETBADBLOCK returned 1 at 0x00000000 (errno=0)'
