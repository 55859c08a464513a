#!/usr/bin/env bash
# deps/build refuses a source package whose .dsc is not the one pinned in
# deps/versions, naming both hashes, and builds nothing from it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
read -r name version pin < <(awk '!/^#/ && NF { print; exit }' "$root/deps/versions")
mkdir -p "$tmp/sources"
echo "not the package Debian signed" >"$tmp/sources/${name}_${version}.dsc"
got=$(sha256sum "$tmp/sources/${name}_${version}.dsc" | cut -d' ' -f1)
status=0
bash "$root/deps/build" linux "$tmp/prefix" "$tmp/sources" 2>"$tmp/err" || status=$?
fail() { echo "FAIL: $*" >&2; cat "$tmp/err" >&2; exit 1; }
[ $status -eq 1 ] || fail "exit $status, not 1"
grep -qF "has sha256 $got, but deps/versions pins $pin" "$tmp/err" || fail "the message does not name both hashes"
grep -qF "refusing to build $name" "$tmp/err" || fail "the message does not say what it refuses"
[ ! -e "$tmp/prefix/lib" ] || fail "it built something"
echo "1 passed, 0 failed"
