#!/usr/bin/env bash
# The README's reference block names pages under build/demo/docs, where
# scripts/demo.sh renders them, and says the test command's plain tree has
# them too: each path of the block must exist in both trees, and man must find
# the page there by name and section as the block's comment tells.
#   readme_paths.sh README TREE...     (e.g. build/demo build/plain)
set -euo pipefail
readme=$1; shift
fail() { echo "readme_paths: FAILED: $*" >&2; exit 1; }
mapfile -t paths < <(sed -n 's/^    \(man -l\|xdg-open\) \(build\/demo\/[^ ]*\).*/\2/p' "$readme")
[ ${#paths[@]} -gt 0 ] || fail "the README's reference block names no build/demo path"
for tree in "$@"; do
  for path in "${paths[@]}"; do
    [ -f "$tree/${path#build/demo/}" ] || fail "$path of the README is not in $tree"
  done
  MANPATH=$tree/docs/man man -w 7 vemtcpip >/dev/null || fail "man 7 vemtcpip is not found under $tree/docs/man"
  echo "readme_paths: the README's ${#paths[@]} reference paths are in $tree"
done
