# Helpers for lab scenarios (lab/scenarios/*.sh), sourced with
#   . "$(dirname "$0")/../lib.sh"
# A scenario runs in a scratch folder of its own (its working directory) and
# fails by exiting non-zero; `fail` says why.
set -euo pipefail

LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# build_jobs: the jobs of the lab's builds: CMAKE_BUILD_PARALLEL_LEVEL where it
# is set, else the build presets' (CMakePresets.json), not every core of a
# machine others share.
build_jobs() {
    if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
        echo "$CMAKE_BUILD_PARALLEL_LEVEL"
    else
        sed -n 's/^ *"jobs": *\([0-9][0-9]*\).*/\1/p' "$LAB_DIR/../CMakePresets.json" | head -n 1
    fi
}

# lab_run ARGS...: lab/run with these arguments.
lab_run() {
    "$LAB_DIR/run" "$@"
}

# lab_check [--script FILE] [--out DIR] [LAB_RUN_OPTION...] [-- ARG...]: the
# scenarios' common guest set-up. Boots a device that runs the scenario's
# guest script (FILE, default check.sh in the working folder) as
# "sh /tmp/check.sh ARG..." and fetches its /tmp/out into DIR (default out),
# with the other lab/run options as given (--file, --nand, --fetch ...).
# Returns lab/run's status.
lab_check() {
    local script=check.sh out=out
    local -a options=()
    while [ $# -gt 0 ]; do
        case $1 in
        --script) script=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --) shift; break ;;
        *) options+=("$1"); shift ;;
        esac
    done
    lab_run "${options[@]}" --file "$script:/tmp/check.sh" --fetch "/tmp/out:$out" -- sh /tmp/check.sh "$@"
}

# report LINE...: a figure of the scenario. lab/test shows these lines also
# when the scenario passes.
report() {
    printf '%s\n' "$*"
    [ -z "${LAB_REPORT:-}" ] || printf '%s\n' "$*" >>"$LAB_REPORT"
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# expect_status EXPECTED ACTUAL WHAT
expect_status() {
    [ "$1" = "$2" ] || fail "$3: status $2, expected $1"
}

# expect_bytes FILE FORMAT [ARGS...]: FILE holds exactly what printf FORMAT
# ARGS... produces.
expect_bytes() {
    local file=$1
    shift
    [ -f "$file" ] || fail "$file is missing"
    # shellcheck disable=SC2059 # the format is the expectation
    if ! printf "$@" | cmp -s - "$file"; then
        echo "expected:" >&2
        # shellcheck disable=SC2059
        printf "$@" | od -c | sed 's/^/  /' >&2
        echo "got ($file):" >&2
        od -c "$file" | sed 's/^/  /' >&2
        fail "$file differs"
    fi
}

# expect_missing PATH
expect_missing() {
    [ ! -e "$1" ] || fail "$1 exists"
}

# expect_line FILE LINE: FILE has LINE as one of its lines.
expect_line() {
    grep -qxF -- "$2" "$1" || {
        sed 's/^/  /' "$1" >&2
        fail "$1 lacks the line: $2"
    }
}

# require_path_without_blank DIR: refuses a clone whose path holds a blank
# (space, tab or newline): the kernel's module build (make M=...) cannot take
# one and fails with a message that does not name the cause.
require_path_without_blank() {
    case $1 in
    *[[:space:]]*)
        echo "lab: the path '$1' holds a blank, which the kernel's module build cannot take: clone (or move) the tree to a path without blanks" >&2
        exit 1
        ;;
    esac
}

# The lab's chip and partitions (CHIP_*), defined once in lab/chip.env.
# shellcheck source=lab/chip.env
. "$LAB_DIR/chip.env"

# read_record LINE KEY...: reads a record of a guest (tab-separated KEY=VALUE
# fields, as faults-powercut's guest writes them) into shell variables named
# by its keys. Fails when a field has no key, a key comes twice, one of the
# KEYs is missing or the record has a key not among them.
read_record() {
    local line=$1 field key
    shift
    local -A seen=()
    local -a fields
    IFS=$'\t' read -r -a fields <<<"$line"
    for field in "${fields[@]}"; do
        [[ $field == [a-z]*=* ]] || fail "a field without a key, '$field', in the record: $line"
        key=${field%%=*}
        [ -z "${seen[$key]+set}" ] || fail "the key '$key' twice in the record: $line"
        seen[$key]=1
        case " $* " in *" $key "*) ;; *) fail "an unknown key '$key' in the record: $line" ;; esac
        printf -v "$key" '%s' "${field#*=}"
    done
    for key in "$@"; do
        [ -n "${seen[$key]+set}" ] || fail "the record lacks the key '$key': $line"
    done
}
