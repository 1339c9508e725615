# The device shows its named partitions in /proc/mtd, with the sizes of the
# default layout on 128 KiB erase blocks, and mounts the data partitions.
. "$(dirname "$0")/../lib.sh"

lab_run -- cat /proc/mtd ';' cat /proc/mounts >out
for line in \
    'mtd1: 04000000 00020000 "firmware"' \
    'mtd2: 00400000 00020000 "fota"' \
    'mtd3: 00100000 00020000 "scrub"' \
    'mtd4: 01000000 00020000 "system"' \
    'mtd5: 01000000 00020000 "modem"' \
    '/dev/mtdblock4 /mnt/system jffs2 rw,relatime 0 0' \
    '/dev/mtdblock5 /mnt/modem jffs2 rw,relatime 0 0'; do
    expect_line out "$line"
done

# Another layout, given to the partition module.
lab_run --parts 'firmware:8M,fota:1M,scrub:256K,data:-' -- cat /proc/mtd >out
for line in \
    'mtd1: 00800000 00020000 "firmware"' \
    'mtd2: 00100000 00020000 "fota"' \
    'mtd3: 00040000 00020000 "scrub"' \
    'mtd4: 076c0000 00020000 "data"'; do
    expect_line out "$line"
done
