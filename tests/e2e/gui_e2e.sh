#!/usr/bin/env bash
# The real Pelvane window under Xvfb on the virtual module: real X clicks on the boxes and the
# menu switch the module's outputs, the About box holds the window's input while it is shown,
# "&Quitter" ends the program with exit status 0; screenshots of both windows are kept.
# Usage: gui_e2e.sh VIRTUAL_MODULE PELVANE SCREENSHOT_DIR
set -euo pipefail
virtual_module=$1
program=$2
screenshots=$3

# Starts itself again inside a private X server.
if [ -z "${PELVANE_GUI_E2E_INSIDE:-}" ]; then
    export PELVANE_GUI_E2E_INSIDE=1
    exec xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" "$0" "$@"
fi

unset QT_QPA_PLATFORM
work=$(mktemp -d)
log=$work/module.log
module_pid=
cleanup() {
    [ -n "$module_pid" ] && kill "$module_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$screenshots"

fail() {
    echo "FAIL: $*"
    echo "--- virtual-module and program output:"
    cat "$log"
    exit 1
}

# wait_for DESCRIPTION COMMAND...: runs COMMAND until it succeeds, for at most 20 seconds.
wait_for() {
    local what=$1
    shift
    for _ in $(seq 400); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    fail "timed out waiting for $what"
}

visible_window() { xdotool search --onlyvisible --name "^$1\$" | head -n 1; }
has_window() { [ -n "$(visible_window "$1")" ]; }
hasnt_window() { [ -z "$(visible_window "$1")" ]; }
commands() { grep -c -- '-> sorties:' "$log" || true; }
command_count_is() { [ "$(commands)" -eq "$1" ]; }

# expect_command N STATE: the module received its Nth command, which set the outputs to STATE.
expect_command() {
    wait_for "command $1" command_count_is "$1"
    grep -q "commande $1: .* -> sorties: $2;" "$log" ||
        fail "command $1 did not set '$2': $(grep "commande $1:" "$log")"
    echo "ok: command $1: $2"
}

# click X Y: a real pointer click at that place on the screen.
click() { xdotool mousemove --sync "$1" "$2" click 1; }

"$virtual_module" -- "$program" >"$log" 2>&1 &
module_pid=$!
wait_for "the main window" has_window Pelvane
main=$(visible_window Pelvane)
eval "$(xdotool getwindowgeometry --shell "$main")"
[ "$X,$Y" = "436,334" ] || fail "the main window is at $X,$Y, not 436,334"
[ "$WIDTH" -eq 172 ] || fail "the main window is $WIDTH wide, not 172"
# The client area is 208 high below the menu bar; the menu bar's height follows the font.
client_top=$((Y + HEIGHT - 208))
box_x=$((X + 24 + 16 + 6))
box_y() { echo $((client_top + 24 + 32 + 24 * ($1 - 1) + 8)); }
grep -q "module 0c70:0000" "$log" || fail "the module was not plugged in"
[ "$(commands)" -eq 0 ] || fail "something was sent before any box changed"

click "$box_x" "$(box_y 3)"
expect_command 1 "1=off 2=off 3=on 4=off"
click "$box_x" "$(box_y 1)"
expect_command 2 "1=on 2=off 3=on 4=off"
click "$box_x" "$(box_y 3)"
expect_command 3 "1=on 2=off 3=off 4=off"
import -window "$main" "$screenshots/main.png"

# "A Propos" lies right of "Fichier" on the menu bar.
click $((X + 100)) $((Y + (HEIGHT - 208) / 2))
wait_for "the About box" has_window "A Propos"
about=$(visible_window "A Propos")
eval "$(xdotool getwindowgeometry --shell "$about")"
[ "$X,$Y,$WIDTH,$HEIGHT" = "435,215,139,134" ] ||
    fail "the About box is ${WIDTH}x$HEIGHT at $X,$Y, not 139x134 at 435,215"
import -window "$about" "$screenshots/about.png"
# The main window takes no input while the box is shown: this click changes nothing.
click "$box_x" "$(box_y 2)"
# Enter presses OK, which has the focus.
xdotool key Return
wait_for "the About box to close" hasnt_window "A Propos"
click "$box_x" "$(box_y 4)"
expect_command 4 "1=on 2=off 3=off 4=on"

# "&Quitter" from the keyboard: Alt+F opens "&Fichier", Q chooses it.
xdotool key alt+f
xdotool key q
status=0
wait "$module_pid" || status=$?
module_pid=
[ "$status" -eq 0 ] || fail "the program ended with status $status"
[ "$(commands)" -eq 4 ] || fail "quitting sent something to the module"
echo "ok: quit from the menu with status 0; screenshots in $screenshots"
