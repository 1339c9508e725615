#!/usr/bin/env bash
# Runs the signing recipes of the README as they stand there: check-readme.sh README.md
# UPGRADER_TOOL. Every command block of its "Signed images" section, in order, in one folder
# that holds what the recipes take as given (an image, a root file system), with the tool
# built here first on the PATH. A block that fails, or an image the recipes leave that the
# lab product does not take, fails the check.
set -uo pipefail
readme=$(realpath "$1") tool=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
PATH=$(dirname "$tool"):$PATH
export PATH
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The blocks indented by four blanks between "## Signed images" and the next heading, each
# into block.N.
awk '
  /^## / { inside = ($0 == "## Signed images"); next }
  !inside { next }
  /^    / { if (!open) { n++; open = 1 } sub(/^    /, ""); print > ("block." n); next }
  { open = 0 }
' "$readme"
blocks=(block.*)
[ "${#blocks[@]}" -ge 3 ] && [ -e "${blocks[0]}" ] ||
  fail "the Signed images section has ${#blocks[@]} command blocks, not the three it had"
grep -q -- '--print-message' block.* || fail "no recipe for a key kept elsewhere"

# What the recipes take as given: a root file system with its upgrader folder, an image of it.
mkdir -p rootfs/etc/upgrader && echo release >rootfs/etc/release
upgrader-tool image create -o image.bin system:compressed,clear:rootfs/ || fail "the image"

for block in $(printf '%s\n' "${blocks[@]}" | sort -t. -k2 -n); do
  bash -euo pipefail "$block" >"$block.out" 2>&1 ||
    fail "README block $block failed: $(cat "$block.out") -- the block: $(cat "$block")"
done

# What the recipe for a key kept elsewhere leaves: signed for the product, as the lab device
# (which names its product "lab") takes it.
upgrader-tool image verify --key release.pem --compatible lab image.bin >/dev/null ||
  fail "the image the recipes leave is not signed for 'lab'"

[ "$failures" = 0 ] || exit 1
echo "the README's signing recipes run (${#blocks[@]} blocks)"
