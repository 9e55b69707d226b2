#!/usr/bin/env bash
# The loader's refusal: a copy of Pelvane beside a library without SendPelvane, and beside no
# library at all, must not start (the loader's exit status and message, and none of the
# library's or the program's code run); beside a library with all three names, it starts,
# whatever its command line.
# Usage: loader_refusal.sh PELVANE FULL_STUB PARTIAL_STUB
set -euo pipefail
program=$1
full_stub=$2
partial_stub=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The program's build RUNPATH is $ORIGIN/../link: the copy looks in $work.
mkdir -p "$work/app" "$work/link" "$work/cwd"
cp "$program" "$work/app/Pelvane"
# The name the loader looks for: the library's SONAME, as the program records it.
library=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(libDllPelvane[^]]*\)\]/\1/p')
export PELVANE_STUB_LOG=$work/log
export QT_QPA_PLATFORM=offscreen
unset LD_LIBRARY_PATH
cd "$work/cwd"

fail() { echo "FAIL: $*"; exit 1; }

# expect_refusal WHAT PATTERN: the program exits with the loader's status 127 and a message
# matching PATTERN, and nothing has been written to the log.
expect_refusal() {
    rm -f "$work/log"
    local status=0
    timeout 20 "$work/app/Pelvane" >"$work/out" 2>&1 || status=$?
    [ "$status" -eq 127 ] || fail "$1: exit status $status, expected the loader's 127: $(cat "$work/out")"
    grep -qE "$2" "$work/out" || fail "$1: the loader's message is missing: $(cat "$work/out")"
    [ ! -e "$work/log" ] || fail "$1: code ran before the refusal: $(cat "$work/log")"
    echo "ok: $1: $(head -n 1 "$work/out")"
}

cp "$partial_stub" "$work/link/$library"
expect_refusal "library without SendPelvane" "undefined symbol: SendPelvane"

rm "$work/link/$library"
expect_refusal "no library" "$library: cannot open shared object file"

# The control: with all three names the same copy starts and calls OpenPelvane, whatever words
# that are not Qt's own it is given (qt_options.sh tests Qt's).
cp "$full_stub" "$work/link/$library"
rm -f "$work/log"
"$work/app/Pelvane" --anything extra >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 200); do
    grep -qx OpenPelvane "$work/log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
grep -qx OpenPelvane "$work/log" 2>/dev/null ||
    fail "with all three names the program did not start: $(cat "$work/out")"
[ "$(head -n 1 "$work/log")" = loaded ] || fail "the library was not initialised first"
echo "ok: library with all three names: the program starts"
