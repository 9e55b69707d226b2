#!/usr/bin/env bash
# Qt's own options on the program's command line reach Qt (-platform, -style), and what is not
# Qt's is ignored: a copy of Pelvane beside the recording stub of the library is started on each
# command line of a table and either shows its window (the stub records OpenPelvane, which runs
# as the window is first shown) or is refused by Qt before any of the program's code runs.
# Usage: qt_options.sh PELVANE FULL_STUB
set -euo pipefail
program=$1
full_stub=$2

work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# The program's build RUNPATH is $ORIGIN/../link: the copy looks in $work.
mkdir -p "$work/app" "$work/link"
cp "$program" "$work/app/Pelvane"
library=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(libDllPelvane[^]]*\)\]/\1/p')
cp "$full_stub" "$work/link/$library"
export PELVANE_STUB_LOG=$work/log
# Nothing but the command line tells Qt where to show the window; a refusal dumps no core.
unset QT_QPA_PLATFORM QT_STYLE_OVERRIDE DISPLAY WAYLAND_DISPLAY LD_LIBRARY_PATH
ulimit -c 0

fail() { echo "FAIL: $*"; exit 1; }

# run ARGUMENTS...: starts the copy and waits, for at most 20 seconds, until its window is shown
# (then stops it) or it has ended. Sets SHOWN to yes or no; its output is in $work/out.
run() {
    rm -f "$work/log"
    "$work/app/Pelvane" "$@" >"$work/out" 2>&1 &
    pid=$!
    SHOWN=no
    for _ in $(seq 400); do
        if grep -qx OpenPelvane "$work/log" 2>/dev/null; then
            SHOWN=yes
            break
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
}

# Each case: the command line, whether the window shows, a line Qt writes (empty: none expected).
cases=(
    "-platform offscreen|yes|"
    "-platform offscreen -style nosuchstyle|yes|invalid style override 'nosuchstyle'"
    "--anything -platform offscreen extra words|yes|"
    "-platform nowhere|no|\"nowhere\""
    "|no|"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r arguments shown message <<<"$entry"
    # shellcheck disable=SC2086 # the command line is split into its words on purpose
    run $arguments
    [ "$SHOWN" = "$shown" ] ||
        fail "'$arguments': window shown: $SHOWN, expected $shown: $(cat "$work/out")"
    if [ -n "$message" ]; then
        grep -qF -- "$message" "$work/out" || fail "'$arguments': Qt did not say $message: $(cat "$work/out")"
    fi
    echo "ok: '$arguments': window shown: $shown"
done
