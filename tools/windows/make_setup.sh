#!/usr/bin/env bash
# Makes the Windows setup from one orvex.exe: a stripped copy of the program (the build keeps
# its debug information), the default orvex.conf and packaging/windows/orvex-setup.nsi,
# compiled by makensis with the version in the setup's file properties.
#
#   tools/windows/make_setup.sh <orvex.exe> <version> <out/orvex-setup.exe>
#
# The version has two to four dot-separated numbers (as release manifests have), each at most
# 65535 (the file properties' limit); missing ones count as 0 there.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "Aufruf: $0 <orvex.exe> <Version> <Ziel/orvex-setup.exe>" >&2
  exit 2
fi
exe=$1 version=$2 out=$3
root=$(cd "$(dirname "$0")/../.." && pwd)

if ! [[ $version =~ ^[0-9]{1,5}(\.[0-9]{1,5}){1,3}$ ]]; then
  echo "Ungültige Version \"$version\": erwartet zwei bis vier Zahlen mit Punkten, z. B. 2026.12.14.3" >&2
  exit 2
fi
IFS=. read -ra parts <<<"$version"
for p in "${parts[@]}"; do
  if [ "$((10#$p))" -gt 65535 ]; then
    echo "Ungültige Version \"$version\": $p ist größer als 65535" >&2
    exit 2
  fi
done
while [ "${#parts[@]}" -lt 4 ]; do parts+=(0); done
fileversion=$(printf '%d.%d.%d.%d' "$((10#${parts[0]}))" "$((10#${parts[1]}))" "$((10#${parts[2]}))" "$((10#${parts[3]}))")
[ -f "$exe" ] || { echo "$exe: Datei fehlt" >&2; exit 1; }
command -v makensis >/dev/null || { echo "makensis fehlt (Debian-Paket nsis)" >&2; exit 1; }

mkdir -p "$(dirname "$out")"
out_abs=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
x86_64-w64-mingw32-strip -o "$tmp/orvex.exe" "$exe"
# A program that carries its version in its file properties must carry this one: the setup
# would otherwise announce a version it does not install.
carried=$(x86_64-w64-mingw32-windres -i "$tmp/orvex.exe" -O rc 2>/dev/null |
  sed -n 's/^ *VALUE "ProductVersion", "\(.*\)"\r\?$/\1/p' || true)
if [ -n "$carried" ] && [ "$carried" != "$version" ]; then
  echo "$exe hat die Version $carried, nicht $version" >&2
  exit 1
fi
makensis -V2 -INPUTCHARSET UTF8 \
  -DVERSION="$version" -DFILEVERSION="$fileversion" \
  -DPROGRAM="$tmp/orvex.exe" -DCONF="$root/packaging/windows/orvex.conf" \
  -DOUTFILE="$tmp/orvex-setup.exe" "$root/packaging/windows/orvex-setup.nsi"
# The 64-bit stub only: a 32-bit setup exits 0 under a 64-bit-only wine without installing.
if ! x86_64-w64-mingw32-objdump -f "$tmp/orvex-setup.exe" | grep -q 'file format pei-x86-64'; then
  echo "orvex-setup.exe ist kein 64-Bit-Programm (Target amd64-unicode im NSIS-Skript?)" >&2
  exit 1
fi
mv "$tmp/orvex-setup.exe" "$out_abs.part.$$"
mv "$out_abs.part.$$" "$out_abs"
echo "$out_abs"
