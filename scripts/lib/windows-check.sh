#!/usr/bin/env bash
# Builds DllPelvane.dll from the link/ sources with mingw-w64 against the real Windows headers,
# checks that it exports exactly OpenPelvane, SendPelvane and ClosePelvane, and runs a console
# program under wine that loads it on a machine with no module and no driver.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out="$root/build/windows"
cxx=x86_64-w64-mingw32-g++
objdump=x86_64-w64-mingw32-objdump
wine=/usr/lib/wine/wine64
flags=(-std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Werror)

fail() { echo "windows-check: $*" >&2; exit 1; }

command -v "$cxx" >/dev/null || fail "$cxx is missing (package g++-mingw-w64-x86-64)"
[ -x "$wine" ] || fail "$wine is missing (package wine64)"
mkdir -p "$out"

echo "-- building DllPelvane.dll"
"$cxx" "${flags[@]}" -DDLLPELVANE_BUILD -I"$root/link" -shared -o "$out/DllPelvane.dll" \
    "$root"/link/*.cpp -lsetupapi -static-libgcc -static-libstdc++

echo "-- checking its export table"
# objdump lists each exported name as "[ordinal] name" under the name pointer table.
exports=$("$objdump" -p "$out/DllPelvane.dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
[ "$exports" = "ClosePelvane OpenPelvane SendPelvane " ] ||
    fail "the DLL exports '$exports' instead of the three functions"

# The C++ runtime is linked in: the DLL must need nothing beyond the system's own DLLs.
imports=$("$objdump" -p "$out/DllPelvane.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
case "$imports" in
*libstdc++* | *libgcc* | *libwinpthread*) fail "the DLL depends on the mingw runtime: $imports" ;;
esac

echo "-- building the smoke program"
"$cxx" "${flags[@]}" -o "$out/pelvane-smoke.exe" "$root/tools/windows-smoke/smoke.cpp" \
    -static-libgcc -static-libstdc++

echo "-- running it under wine (no module, no driver)"
export WINEPREFIX="$out/wineprefix"
export WINEDEBUG=-all
printed=$(cd "$out" && env -u DISPLAY timeout 120 "$wine" ./pelvane-smoke.exe 2>/dev/null |
    tr -d '\r') || fail "the smoke program failed; it printed: $printed"
expected=$'OpenPelvane: 0\nSendPelvane(5): 0\nClosePelvane: returned'
[ "$printed" = "$expected" ] || fail "unexpected output under wine: $printed"
echo "$printed"
echo "-- Windows cross build and smoke run passed"
