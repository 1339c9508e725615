# Shared by the cookie, progress, upgrade and rss scenarios and by
# lab/demo-upgrade: the host tools, the NV id table in backup order, a guest
# prelude, and what the device must show afterwards, built on the host from
# the image and the modem's own dump. Source it after lib.sh:
#   . "$(dirname "$0")/upgrade-common.bash"
# (not a scenario itself: lab/test runs only *.sh).

TOP=$(cd "$LAB_DIR/.." && pwd)
PAGE=$CHIP_PAGE_SIZE
BLOCK=$CHIP_BLOCK_SIZE
START='Upgrader enter 201412121111\n'

# host_tools: upgrader-tool for the host, built in build/lab-tools (one build
# at a time); sets TOOL. When the tree does not build at the moment, a tool
# built before is used with a warning.
host_tools() {
    local dir=$TOP/build/lab-tools log=$LAB_DIR/cache/lab-tools.log
    mkdir -p "$LAB_DIR/cache"
    TOOL=$dir/tools/upgrader-tool/upgrader-tool
    if ! {
        # Configured each time: a build folder from before a target existed
        # would not know it.
        flock 8 &&
            cmake -S "$TOP" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DUPGRADER_TESTS=OFF &&
            cmake --build "$dir" -j "$(build_jobs)" --target upgrader-tool
    } >"$log" 2>&1 8>"$LAB_DIR/cache/lab-tools.lock"; then
        [ -x "$TOOL" ] || {
            tail -n 30 "$log" >&2
            fail "the host tool does not build (log above)"
        }
        echo "warning: the host tool does not build now; using the one built before" >&2
    fi
}

# The ids the backup walks, in its order (ranges ascending, both ends in).
NVIDS_TABLE='
550, 50000-50001, 141, 5479, 1881-1883, 1885-1889, 4212, 4953-4954, 1101-1105, 2537-2544,
2569-2576, 2601-2608, 2633-2640, 2747, 2760, 2764, 2772, 3144, 3504, 4174, 4181, 5066, 5270,
5323-5330, 5415-5418, 5528-5539, 5291-5298, 5399-5402, 5480-5491, 5601-5608, 5649-5656, 5697, 724,
726-729, 2521-2528, 2553-2560, 2585-2592, 2617-2624, 2743, 2758, 2762, 2770, 3142, 3502, 4174,
4179, 5067, 5271, 5331-5338, 5419-5422, 5540-5551, 5299-5306, 5403-5406, 5492-5503, 5613-5620,
5661-5668, 5698, 725, 730-733, 2529-2536, 2561-2568, 2593-2600, 2625-2632, 2745, 2759, 2763, 2771,
3143, 3503, 4176, 4180, 4871, 5068, 5272, 5339-5346, 5423-5426, 5552-5563, 5307-5314, 5407-5410,
5504-5515, 5625-5632, 5673-5680, 5699, 1057-1061, 2545-2552, 2577-2584, 2609-2616, 2641-2648, 2749,
2761, 2765, 2773, 3145, 3505, 4177, 4182, 4872, 5069, 5273, 5347-5354, 5427-5430, 5564-5575,
5315-5322, 5411-5414, 5516-5527, 5637-5643, 5613, 5685-5692, 5700, 524-525, 529-532, 540, 542-544,
856-857, 865-868, 1971-1972, 2009-2012, 3759, 3765-3767, 3778-3783, 3787, 3969-3972, 4161-4162,
4401, 4403, 4965-4969, 5059, 5065, 5459, 5465, 5471, 1143-1144, 1152-1155, 1168-1169, 1173-1176,
1184, 1186-1188, 1973-1974, 2030-2033, 3789-3790, 3804-3809, 3815-3817, 3977-3980, 4163-4164, 4406,
4408, 4970-4974, 5058, 5064, 5460, 5466, 5472, 2845-2846, 2854-2857, 2868-2869, 2873-2880, 2892,
2894-2896, 2917-2918, 3991-3994, 4165-4166, 4416, 4418, 4434-4435, 4449-4454, 4460-4462, 4980-4984,
5057, 5063, 5463, 5469, 5475, 3995-4002, 4428, 4004-4005, 4020, 4426, 4006-4007, 4021, 4025-4028,
4033-4034, 4059-4062, 4075, 4985-4989, 4036, 4038-4040, 4049-4054, 4112-4115, 4008-4010, 4492-4493,
4507-4515, 4518-4520, 5056, 5062, 5462, 5468, 5474, 1814-1815, 1823-1826, 1839-1840, 1844-1847,
1864, 1866-1868, 1975-1976, 2055-2058, 3819-3820, 3834-3841, 3847, 3973-3976, 4169-4170, 4411,
4413, 4975-4979, 5054, 5060, 5461, 5467, 5473, 3650-3651, 3659-3660, 3675, 3661-3662, 3676,
3680-3683, 3691, 3693-3695, 3704-3709, 3981-3984, 4171-4172, 4421, 4423, 4463-4464, 4478-4483,
4489-4491, 4990-4994, 5055, 5061, 5464, 5470, 5476, 6884-6886, 6890, 7167, 7169, 7171, 7177, 7207,
7209, 7211, 7217, 7219-7221, 7224, 5609-5612, 5657-5660, 5621-5624, 5669-5672, 5633-5636,
5681-5684, 5645-5648, 5693-5696, 6700, 6704-6705, 7230, 6720, 6726-6737, 6746-6747, 6749, 6543,
6547-6548, 6563, 6569-6580, 6590-6591, 6593, 6490, 6496-6497, 6512, 6518-6527, 7226, 6528-6529,
6537-6538, 6540, 6596, 6600-6601, 6616, 6618, 6623-6633, 6641-6642, 6644, 6648, 6652-6653, 6668,
6674-6685, 6694-6695, 6697, 20274, 20278-20279, 20294, 20300-20311, 20321-20322, 20324, 20304,
22959, 22968-22969, 22971, 23077, 23081-23082, 23112-23114, 23124, 24200, 23125, 23127, 23137,
23141-23142, 23172-23174, 23184, 24201, 23185, 23187, 20207-20210, 22962, 21183, 21186, 21239,
21242, 20324, 20144, 20148-20149, 20179-20181, 20191-20192, 20194, 22959, 22962, 22970, 22975,
22979, 23563, 23567-23568, 23598-23600, 23610-23611, 23613, 23560, 20384, 20388-20389, 20419-20421,
20431-20432, 20434, 22973, 20215, 20790, 22974, 23382, 20790, 20457-20462, 20475-20480,
20531-20533, 20536, 20549-20551, 20554, 22618, 22620, 22644, 22646, 22659, 22661, 22685, 22687,
22975-22976, 22978-22980, 20216, 22957, 20794-20795, 20825-20827, 20837-20838, 20840, 22961, 20144,
20148-20149, 20179-20181, 20191-20192, 20194, 22970, 23381, 23764, 24964-24967, 24972-24975,
25012-25015, 23775-23777, 23780, 23785-23787, 23790, 20329, 20333-20334, 20349, 20355-20366,
20376-20377, 20379, 23480, 23484-23485, 23515-23517, 23527-23528, 23530, 23557, 20852-20853,
20883-20884, 20895-20896, 20898, 22963, 20848
'

# nvids: the table, one id a line (1141 lines).
nvids() {
    printf '%s\n' "$NVIDS_TABLE" | tr ',' '\n' | tr -d ' ' | grep -v '^$' |
        awk -F- 'NF == 2 { for (i = $1; i <= $2; i++) print i; next } { print $1 }'
}
[ "$(nvids | wc -l)" = 1141 ] && [ "$(nvids | sort -u | wc -l)" = 1122 ] ||
    fail "the NV id table of upgrade-common.bash is damaged"

# The awk program behind expected_listing and expected_backup_log. Input:
# the table on standard input; the modem's dump ("ID [HEX]" lines and its
# fault lines) is the file named by dump, none when there is no modem. Each
# read is answered as the modem answers it: an item it lacks as missing, the
# faults missing, refuse, novalid, overlong and silent as qmi-modem's README
# says, every read as failed without a link (no modem, "fault no-modem",
# "fault refuse-connect") and, with dead_at set, from the table position
# dead_at on (a modem gone in the middle of the walk). A long item's two
# parts must be of equal length.
BACKUP_AWK='
# answer(ID, LIMIT): "rc result error nv_len ok" of the read of ID.
function answer(id, limit,   f, got) {
    if (!modem)
        return "-2 0 0 0 0"
    if (dead_at && NR >= dead_at)
        return "-1 0 0 0 0"
    f = (id in fault) ? fault[id] : fault["all"]
    if (f == "silent")
        return "-6 0 0 0 0"
    if (f == "refuse")
        return "0 1 17 0 0"
    if (f == "missing" || !(id in value))
        return "0 1 16 0 0"
    got = length(value[id]) / 2
    if (f == "novalid")
        return "0 0 0 " got " 0"
    if (f == "overlong") {
        if (claimed[id] + 0 <= 2048) {
            print "expectation: item " id " is overlong within the value field; not covered" > "/dev/stderr"
            exit 3
        }
        return "0 0 0 " claimed[id] " 0"
    }
    return "0 0 0 " got " " (got <= limit)
}
function fetch(id, limit,   a) {
    split(answer(id, limit), a, " ")
    if (mode == "log")
        printf "qmi_get_nv %d len %d, 2064\nqmi_client_send_msg_sync rc %d result %d errno %d\nqmi_get_nv nv_len  %d\nqmi_get_nv result %d\n",
            id, limit, a[1], a[2], a[3], a[4], a[5] ? 0 : -1
    return a[5]
}
BEGIN {
    if (dump != "")
        while ((getline line < dump) > 0) {
            n = split(line, word, " ")
            if (word[1] ~ /^[0-9]+$/)
                value[word[1]] = n > 1 ? word[2] : ""
            else if (word[1] == "fault" && (word[2] == "no-modem" || word[2] == "refuse-connect"))
                modem = 0
            else if (word[1] == "fault" && n >= 3) {
                fault[word[2]] = word[3]
                claimed[word[2]] = word[4]
            }
        }
}
{
    id = $1
    long = id >= 24972 && id <= 24975
    if (mode == "log")
        print long ? "begin read 24972 long nv" : "begin read comm nv"
    if (!fetch(id, 2 * page))
        next
    bytes = value[id]
    if (long) {
        first = length(bytes) / 2
        limit = 2 * page - first
        if (limit > page)
            limit = page
        if (!fetch(id + 30000, limit))
            next
        if (length(value[id + 30000]) != length(bytes)) {
            print "expectation: the parts of " id " differ in length; not covered" > "/dev/stderr"
            exit 3
        }
        if (mode == "log")
            print "begin backup  24972 long nv"
        bytes = bytes value[id + 30000]
    }
    if (mode == "log")
        print "write nv " id " ok"
    else
        print id, length(bytes) / 2 (bytes == "" ? "" : " " bytes)
}
END {
    if (mode == "listing")
        print "end\ntrailer: checked"
}'

# expected_listing DUMP [DEAD_AT]: the backup stream of a modem with DUMP's
# items and faults, as upgrader-tool nv decode lists it. DUMP empty: no modem.
# DEAD_AT: the table position (from 1) at which the modem went away.
expected_listing() {
    nvids | awk -v mode=listing -v modem="${1:+1}" -v dump="$1" -v dead_at="${2:-0}" \
        -v page=$PAGE "$BACKUP_AWK"
}

# expected_backup_log DUMP [DEAD_AT]: the backup's log lines (DUMP empty: no
# modem; DEAD_AT as for expected_listing).
expected_backup_log() {
    printf 'begin backup\nbegin read nv\n'
    nvids | awk -v mode=log -v modem="${1:+1}" -v dump="$1" -v dead_at="${2:-0}" \
        -v page=$PAGE "$BACKUP_AWK"
    printf 'backup nv end\n'
}

# header_line IMAGE: the log line of IMAGE's header.
header_line() {
    local mask crc len
    read -r mask crc len < <(od -An -tu4 -N12 -v "$1")
    printf 'mask:%x, crc:%x, len:%d\n' "$mask" "$crc" "$len"
}

# The flashing looks at the cookie once the header's mask has passed; a clear
# cookie is left alone.
COOKIE_READ='Read FOTA cookie.\nRead FOTA cookie done.\n'

# expected_flash_log IMAGE DUMP [set]: the whole log of a successful flashing
# of IMAGE with a modem holding DUMP's items (DUMP empty: no modem); with
# "set", an earlier flashing had set the cookie, which is cleared first.
expected_flash_log() {
    printf "$START"
    [ -n "$2" ] || printf 'qmi message library not initialized.'
    header_line "$1"
    printf "$COOKIE_READ"
    [ "${3:-}" != set ] || printf 'Reset FOTA cookie.\nReset FOTA cookie done.\n'
    printf 'read and write finish\n'
    expected_backup_log "$2"
    printf 'Set FOTA cookie.\nSet FOTA cookie done.\nflash firmware success\n'
    if [ -n "$2" ]; then printf 'Qmi client release successful \n'; else printf 'Release not successful \n'; fi
    printf 'upgrader exit\n'
}

# expected_failed_log IMAGE LINES...: a flashing with the modem up that ends
# after IMAGE's header line with LINES (each a printf format without "\n");
# the look at the cookie comes first unless the mask did not match.
expected_failed_log() {
    local image=$1
    shift
    printf "$START"
    header_line "$image"
    [[ $1 == "mask not match"* ]] || printf "$COOKIE_READ"
    local line
    for line in "$@"; do printf "$line\n"; done
    printf 'Qmi client release successful \nupgrader exit\n'
}

# blocks_for SIZE: bytes in the erase blocks that SIZE bytes take.
blocks_for() {
    echo $((($1 + BLOCK - 1) / BLOCK * BLOCK))
}

# expect_fill FILE OFFSET COUNT OCTAL: FILE holds COUNT bytes OCTAL (e.g.
# 000, 377) from OFFSET on.
expect_fill() {
    [ "$(stat -c %s "$1")" -ge $(($2 + $3)) ] || fail "$1 ends before byte $(($2 + $3))"
    cmp -s -i "$2:0" -n "$3" "$1" <(head -c "$3" /dev/zero | tr '\0' "\\$4") ||
        fail "$1: bytes $2 to $(($2 + $3)) are not all \\$4"
}

# expect_image_at FILE IMAGE: FILE starts with IMAGE and holds zero bytes
# from its end to the end of its last erase block.
expect_image_at() {
    local size
    size=$(stat -c %s "$2")
    cmp -n "$size" "$1" "$2" >/dev/null || fail "$1 does not start with $2"
    local padded
    padded=$(blocks_for "$size")
    [ "$(stat -c %s "$1")" -ge "$padded" ] || fail "$1 is shorter than the blocks of $2"
    [ "$padded" = "$size" ] || expect_fill "$1" "$size" $((padded - size)) 000
}

# guest_prelude: shell functions for guest scripts. step NAME COMMAND runs
# COMMAND with a fresh upgrade log and notifier record and keeps, in
# /tmp/out, NAME.stdout, NAME.stderr, NAME.status, NAME.uplog and
# NAME.notifier (when there were such).
guest_prelude() {
    cat <<'GUEST'
mkdir -p /tmp/out
step() {
    name=$1
    shift
    rm -f /2ndfile/uplog /tmp/notifier.log
    sh -c "$*" >/tmp/out/$name.stdout 2>/tmp/out/$name.stderr
    echo $? >/tmp/out/$name.status
    [ ! -f /2ndfile/uplog ] || cp /2ndfile/uplog /tmp/out/$name.uplog
    [ ! -f /tmp/notifier.log ] || cp /tmp/notifier.log /tmp/out/$name.notifier
}
GUEST
}

# second_user_prelude: guest lines that give the device a local user as a
# device's own services would run it, and its "/tmp" as a device has it,
# world-writable with the sticky bit: "user" (uid 1000, gid 1000), and
# as_user COMMAND-LINE to run a shell command line as that user (busybox su,
# which needs the account in /etc/passwd).
second_user_prelude() {
    cat <<'GUEST'
mkdir -p /etc
printf 'root:x:0:0::/root:/bin/sh\nuser:x:1000:1000::/tmp:/bin/sh\n' >/etc/passwd
printf 'root:x:0:\nuser:x:1000:\n' >/etc/group
chmod 1777 /tmp
as_user() { su user -s /bin/sh -c "$*"; }
GUEST
}

# release_key PUBLIC: a new Ed25519 release key in release.key, its public
# half in the file PUBLIC.
release_key() {
    openssl genpkey -algorithm ed25519 -out release.key 2>/dev/null
    openssl pkey -in release.key -pubout -out "$1"
}

# expect_same EXPECTED GOT WHAT: the two files are equal (the first
# differing lines are shown when not).
expect_same() {
    [ -f "$2" ] || fail "$2 is missing"
    cmp -s "$1" "$2" || {
        diff "$1" "$2" | cut -c 1-120 | head -n 20 >&2
        fail "$3 differs ($2)"
    }
}

# expect_step NAME STATUS STDOUT-FORMAT: what step NAME left in out/.
expect_step() {
    expect_bytes "out/$1.status" '%s\n' "$2"
    expect_bytes "out/$1.stdout" "$3"
}

# progress_lines FROM TO: "progress N" lines for N from FROM to TO.
progress_lines() {
    local n
    for ((n = $1; n <= $2; n++)); do printf 'progress %d\n' "$n"; done
}

# expected_restore_log LISTING: the log of a "restore" of the stream that
# LISTING (upgrader-tool nv decode) lists, every write taken by the modem.
expected_restore_log() {
    printf "$START"
    awk '
    function set(id, len) {
        printf "qmi_set_nv %d len %d\nqmi_client_send_msg_sync rc 0 result 0 errno 0\nqmi_put_nv result 0\n", id, len
    }
    $1 == "end" { exit }
    $1 >= 24972 && $1 <= 24975 {
        half = int($2 / 2)
        print "begin set 24972 long nv"
        set($1, half)
        print "begin set 24972 long nv"
        set($1 + 30000, $2 - half)
        print "begin set 24972 long nv ok"
        next
    }
    { set($1, $2); print "id:" $1 }' "$1"
    printf 'restore nv end\nQmi client release successful \n'
}

# host_pictures: the restore's two result pictures from the host build
# (target pictures, after host_tools), as the frames the display saves for
# them: gImage_100.pgm and gImage_failed.pgm in the current folder.
host_pictures() {
    { flock 8 && cmake --build "$TOP/build/lab-tools" --target pictures; } \
        >>"$LAB_DIR/cache/lab-tools.log" 2>&1 8>"$LAB_DIR/cache/lab-tools.lock" ||
        fail "the pictures do not build (lab/cache/lab-tools.log)"
    local name
    for name in gImage_100 gImage_failed; do
        # 4-bit pixels, the left one high, behind a 6-byte header; the frame
        # stores pixel v as 17 v.
        perl -e 'binmode STDIN; binmode STDOUT; local $/; my $p = <STDIN>;
print "P5\n128 128\n255\n", pack("C*", map { ($_ >> 4) * 17, ($_ & 15) * 17 } unpack("C*", substr($p, 6)));' \
            <"$TOP/build/lab-tools/pictures/$name.bin" >$name.pgm
    done
}
