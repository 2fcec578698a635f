#!/usr/bin/env bash
# Fetches Debian packages with `apt-get download` and unpacks them into a
# directory of the build tree, never installing them: the independent peers
# the tests and benchmarks run beside the programs (gpsd, chronyd) come this
# way, so that no service of theirs is enabled on the machine.
#
#   scripts/fetch-deb.sh DIR PACKAGE...
#
# Unpacks every PACKAGE into DIR/root and prints DIR/root. A DIR/root made
# before from the same packages is kept; one made from other packages is
# made again. The packages' own dependencies are not fetched: name them.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 DIR PACKAGE..." >&2
  exit 2
fi
dir=$1
shift
root=$dir/root
want="$*"
mkdir -p "$dir"
# One fetch at a time per directory; a second caller finds the first's root.
exec 9>"$dir/.lock"
flock 9
if [ -f "$root/.packages" ] && [ "$(cat "$root/.packages")" = "$want" ]; then
  echo "$root"
  exit 0
fi
tmp=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download "$@") >&2
mkdir "$tmp/root"
for deb in "$tmp"/*.deb; do
  dpkg-deb -x "$deb" "$tmp/root"
done
echo "$want" >"$tmp/root/.packages"
rm -rf "$root"
mv "$tmp/root" "$root"
echo "$root"
