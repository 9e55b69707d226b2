#!/usr/bin/env bash
# The real Pelvane window under Xvfb on the virtual module, bare or under a window manager: real
# X clicks on the boxes and the menu switch the module's outputs, both windows' frames are where
# they are designed, the About box is a modal dialog of the main window that holds its input
# while it is shown, "&Quitter" ends the program with exit status 0; screenshots of both windows
# are kept. Under metacity, which follows the hints for title-bar buttons (openbox draws its own
# whatever the hints say), the actions the manager offers are checked too. What a screen reader
# gets is read through AT-SPI: the status bar and its panels by name and text, the About box as a
# modal dialog, and (on a second run, without a module) the change of the link's status as it is
# told. The program finds the display only through Qt's -display option.
# With PELVANED and PELVANECTL, the module service runs on the virtual module and the window
# outside it, on the service: pelvanectl switches the module while the window is open and the
# window goes on working; the second run stops the service instead of plugging no module, and
# the window's next change fails with "Erreur".
# Usage: gui_e2e.sh VIRTUAL_MODULE PELVANE SCREENSHOT_DIR [none|metacity|openbox]
#        [PELVANED PELVANECTL]
set -euo pipefail
virtual_module=$1
program=$2
screenshots=$3
manager=${4:-none}
service=${5:-}
pelvanectl=${6:-}
accessibility=$(dirname "$0")/gui_accessibility.py

# Starts itself again inside a private X server and a private session bus, which carries the
# accessibility bus's address to the program.
if [ -z "${PELVANE_GUI_E2E_INSIDE:-}" ]; then
    export PELVANE_GUI_E2E_INSIDE=1
    exec xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" dbus-run-session -- "$0" "$@"
fi

unset QT_QPA_PLATFORM QT_LINUX_ACCESSIBILITY_ALWAYS_ON
work=$(mktemp -d)
log=$work/module.log
module_pid=
manager_pid=
watch_pid=
service_pid=
cleanup() {
    [ -n "$module_pid" ] && kill "$module_pid" 2>/dev/null
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
    [ -n "$manager_pid" ] && kill "$manager_pid" 2>/dev/null
    [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$screenshots"

fail() {
    echo "FAIL ($manager): $*"
    # What the screen showed when the test gave up.
    import -window root "$screenshots/${shot_prefix:-}failure.png" 2>/dev/null &&
        echo "--- the screen: $screenshots/${shot_prefix:-}failure.png"
    # Where a program that is still running stands.
    local running
    for running in $module_pid $(pgrep -P "${module_pid:-0}" || true); do
        if [ "$(ps -o comm= -p "$running")" = "$(basename "$program")" ] &&
            command -v gdb >/dev/null; then
            echo "--- the program's threads (pid $running):"
            gdb -batch -p "$running" -ex "thread apply all bt" 2>&1 | grep -E '^(Thread|#)'
        fi
    done
    echo "--- virtual-module and program output:"
    cat "$log"
    if [ -s "$work/manager.log" ]; then
        echo "--- $manager output:"
        cat "$work/manager.log"
    fi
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

# The manager runs without a session bus: it needs none, and it must not reach the caller's.
case $manager in
none) shot_prefix= ;;
metacity)
    env -u DBUS_SESSION_BUS_ADDRESS metacity >"$work/manager.log" 2>&1 &
    manager_pid=$!
    shot_prefix=wm-
    # It is ready once it has claimed the screen.
    wait_for "metacity" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
    ;;
openbox)
    # It names its check window before it manages new windows: its start-up command says when
    # it has finished starting.
    env -u DBUS_SESSION_BUS_ADDRESS openbox --startup "touch $work/manager-ready" \
        >"$work/manager.log" 2>&1 &
    manager_pid=$!
    shot_prefix=openbox-
    wait_for "openbox" test -e "$work/manager-ready"
    ;;
*)
    echo "gui_e2e.sh: unknown window manager '$manager'" >&2
    exit 64
    ;;
esac

visible_window() { xdotool search --onlyvisible --name "^$1\$" | head -n 1; }
has_window() { [ -n "$(visible_window "$1")" ]; }
hasnt_window() { [ -z "$(visible_window "$1")" ]; }
commands() { grep -c -- '-> sorties:' "$log" || true; }
command_count_is() { [ "$(commands)" -eq "$1" ]; }
# A window's property as xprop prints it, without its name.
property() { xprop -id "$1" "$2" | sed 's/^[^=:]*[=:] *//'; }
framed() { xprop -id "$1" _NET_FRAME_EXTENTS | grep -q =; }

# expect_command N STATE: the module received its Nth command, which set the outputs to STATE.
expect_command() {
    wait_for "command $1" command_count_is "$1"
    grep -q "commande $1: .* -> sorties: $2;" "$log" ||
        fail "command $1 did not set '$2': $(grep "commande $1:" "$log")"
    echo "ok: command $1: $2"
}

# ended PID: the process has exited (a zombie its parent has not waited for counts as ended).
ended() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null || true)
    [ -z "$state" ] || [[ $state == Z* ]]
}
# menu_shown: one of the program's menus is open (a menu is the program's only window that
# bypasses the window manager).
menu_shown() {
    local window
    for window in $(xdotool search --onlyvisible --class Pelvane); do
        [[ $(xwininfo -id "$window") == *"Override Redirect State: yes"* ]] && return 0
    done
    return 1
}
# press_until KEY WHAT CHECK...: types KEY until CHECK succeeds, at most three times ten seconds
# apart. On a loaded machine a synthetic keystroke now and then has no effect at all (Alt+F was
# seen to open no menu of a window that was active), and what is tested is the program's answer
# to the key, not that.
press_until() {
    local key=$1 what=$2 try
    shift 2
    for try in 1 2 3; do
        xdotool key "$key"
        for _ in $(seq 200); do
            "$@" && return 0
            sleep 0.05
        done
        echo "note: $key had no effect in 10 s (try $try of 3)"
    done
    fail "timed out waiting for $what"
}
# quit_from_menu: "&Quitter" from the keyboard, Alt+F opening "&Fichier" and Q choosing it; sets
# status to the program's exit status.
quit_from_menu() {
    press_until alt+f "the Fichier menu" menu_shown
    press_until q "the program to end" ended "$module_pid"
    status=0
    wait "$module_pid" || status=$?
    module_pid=
}

# click X Y: a real pointer click at that place on the screen.
click() { xdotool mousemove --sync "$1" "$2" click 1; }

# measure WINDOW: sets CLIENT_X, CLIENT_Y, WIDTH, HEIGHT for the client area on the screen and
# FRAME_X, FRAME_Y, FRAME_WIDTH, FRAME_HEIGHT for the frame around it, which is the window
# itself when no manager frames it.
measure() {
    local info left=0 right=0 top=0 bottom=0
    if [ "$manager" != none ]; then
        wait_for "the manager to frame window $1" framed "$1"
        IFS=', ' read -r left right top bottom <<<"$(property "$1" _NET_FRAME_EXTENTS)"
    fi
    info=$(xwininfo -id "$1")
    CLIENT_X=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    CLIENT_Y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    WIDTH=$(awk '/Width:/ {print $2}' <<<"$info")
    HEIGHT=$(awk '/Height:/ {print $2}' <<<"$info")
    FRAME_X=$((CLIENT_X - left))
    FRAME_Y=$((CLIENT_Y - top))
    FRAME_WIDTH=$((WIDTH + left + right))
    FRAME_HEIGHT=$((HEIGHT + top + bottom))
}

# expect_frame NAME WINDOW X Y: the window's frame has its top-left corner at X,Y.
expect_frame() {
    [ "$FRAME_X,$FRAME_Y" = "$3,$4" ] ||
        fail "the $1's frame is at $FRAME_X,$FRAME_Y, not $3,$4" \
            "(client area at $CLIENT_X,$CLIENT_Y; $(xprop -id "$2" WM_NORMAL_HINTS | grep gravity))"
    echo "ok: the $1's frame is at $3,$4"
}

# expect_actions WINDOW OFFERED... -- REFUSED...: what the manager offers for the window, by the
# last word of each _NET_WM_ACTION_ name.
expect_actions() {
    local window=$1 offered=yes action actions
    shift
    actions=$(property "$window" _NET_WM_ALLOWED_ACTIONS)
    for action in "$@"; do
        if [ "$action" = -- ]; then
            offered=no
        elif [ $offered = yes ]; then
            grep -qw "_NET_WM_ACTION_$action" <<<"$actions" || fail "$action is not offered: $actions"
        else
            grep -qw "_NET_WM_ACTION_$action" <<<"$actions" && fail "$action is offered: $actions"
        fi
    done
    echo "ok: actions offered: $actions"
}

# screenshot WINDOW FILE: the window with its frame, as it is on the screen.
screenshot() {
    measure "$1"
    import -window root -crop "${FRAME_WIDTH}x$FRAME_HEIGHT+$FRAME_X+$FRAME_Y" +repage \
        "$screenshots/$shot_prefix$2"
}

# Saying that a screen reader is there, as one does, starts the accessibility bus (its socket in
# the test's own runtime directory); the program then offers its accessible tree on that bus.
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
dbus-update-activation-environment XDG_RUNTIME_DIR
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status \
    string:ScreenReaderEnabled variant:boolean:true >/dev/null ||
    fail "the accessibility bus did not start"
told=$work/told.log
"$accessibility" watch "$told" >"$work/watch.log" 2>&1 &
watch_pid=$!
wait_for "the accessibility watcher" grep -qx ready "$told"
told_of() { grep -qxF -- "$1" "$told"; }

# Only -display tells Qt where the display is. On the service, the window runs outside the
# emulation, so that it reaches the module through the service only.
socket=$work/pelvaned.sock
if [ -n "$service" ]; then
    "$virtual_module" -- "$service" --socket "$socket" >"$log" 2>&1 &
    service_pid=$!
    wait_for "the service" test -S "$socket"
    PELVANE_SOCKET=$socket DISPLAY=:nowhere "$program" -display "$DISPLAY" >>"$log" 2>&1 &
else
    "$virtual_module" -- env DISPLAY=:nowhere "$program" -display "$DISPLAY" >"$log" 2>&1 &
fi
module_pid=$!
wait_for "the main window" has_window Pelvane
main=$(visible_window Pelvane)
"$accessibility" main OK || fail "what a screen reader is told of the main window"
measure "$main"
expect_frame "main window" "$main" 436 334
[ "$WIDTH" -eq 172 ] || fail "the main window is $WIDTH wide, not 172"
# The program's icon reaches the window system, which shows it in the title bar and task bar.
property "$main" _NET_WM_ICON | grep -q "^[[:space:]]*Icon (32 x 32):" ||
    fail "the main window does not show the 32 x 32 icon: $(property "$main" _NET_WM_ICON | head -1)"
# The client area is 208 high below the menu bar; the menu bar's height follows the font.
menu_height=$((HEIGHT - 208))
client_top=$((CLIENT_Y + menu_height))
box_x=$((CLIENT_X + 24 + 16 + 6))
box_y() { echo $((client_top + 24 + 32 + 24 * ($1 - 1) + 8)); }
if [ "$manager" = metacity ]; then
    expect_actions "$main" MINIMIZE CLOSE -- MAXIMIZE_HORZ MAXIMIZE_VERT RESIZE
fi
grep -q "module 0c70:0000" "$log" || fail "the module was not plugged in"
[ "$(commands)" -eq 0 ] || fail "something was sent before any box changed"

click "$box_x" "$(box_y 3)"
expect_command 1 "1=off 2=off 3=on 4=off"
click "$box_x" "$(box_y 1)"
expect_command 2 "1=on 2=off 3=on 4=off"
click "$box_x" "$(box_y 3)"
expect_command 3 "1=on 2=off 3=off 4=off"
screenshot "$main" main.png

# "A Propos" lies right of "Fichier" on the menu bar.
click $((CLIENT_X + 100)) $((CLIENT_Y + menu_height / 2))
wait_for "the About box" has_window "A Propos"
about=$(visible_window "A Propos")
measure "$about"
expect_frame "About box" "$about" 435 215
[ "$WIDTH,$HEIGHT" = "139,134" ] || fail "the About box is ${WIDTH}x$HEIGHT, not 139x134"
if [ "$manager" != none ]; then
    [ "$(property "$about" WM_TRANSIENT_FOR)" = "window id # $(printf '0x%x' "$main")" ] ||
        fail "the About box is not transient for the main window: $(property "$about" WM_TRANSIENT_FOR)"
    property "$about" _NET_WM_WINDOW_TYPE | grep -q '^_NET_WM_WINDOW_TYPE_DIALOG' ||
        fail "the About box is not a dialog: $(property "$about" _NET_WM_WINDOW_TYPE)"
    property "$about" _NET_WM_STATE | grep -qw _NET_WM_STATE_MODAL ||
        fail "the About box is not modal: $(property "$about" _NET_WM_STATE)"
    echo "ok: the About box is a modal dialog transient for the main window"
fi
if [ "$manager" = metacity ]; then
    expect_actions "$about" CLOSE -- MINIMIZE MAXIMIZE_HORZ MAXIMIZE_VERT RESIZE
fi
"$accessibility" about || fail "what a screen reader is told of the About box"
screenshot "$about" about.png
# The main window takes no input while the box is shown: this click changes nothing.
click "$box_x" "$(box_y 2)"
# Enter presses OK, which has the focus.
press_until Return "the About box to close" hasnt_window "A Propos"
click "$box_x" "$(box_y 4)"
expect_command 4 "1=on 2=off 3=off 4=on"
sent=4
if [ -n "$service" ]; then
    # Another program switches the module while the window holds it; the window goes on.
    PELVANE_SOCKET=$socket "$pelvanectl" set 1 3 || fail "pelvanectl could not switch the module"
    expect_command 5 "1=on 2=off 3=on 4=off"
    click "$box_x" "$(box_y 2)"
    expect_command 6 "1=on 2=on 3=off 4=on"
    sent=6
    echo "ok: pelvanectl switched the module while the window was open, and the window went on"
fi

quit_from_menu
[ "$status" -eq 0 ] || fail "the program ended with status $status"
[ "$(commands)" -eq "$sent" ] || fail "quitting sent something to the module"
echo "ok: quit from the menu with status 0; screenshots in $screenshots"

# A screen reader is told of the status's changes. The first text, set as the window is first
# shown, comes before Qt has reached the accessibility bus: it is read, not told.
if [ -n "$service" ]; then
    # The service stopped while the window is open: its next change fails, without a hang.
    PELVANE_SOCKET=$socket DISPLAY=:nowhere "$program" -display "$DISPLAY" >>"$log" 2>&1 &
    module_pid=$!
    wait_for "the main window on the service" has_window Pelvane
    "$accessibility" main OK || fail "the status on the service"
    kill "$service_pid"
    wait_for "the service to end on SIGTERM" ended "$service_pid"
    wait "$service_pid" || fail "the service did not end with status 0 on SIGTERM"
    service_pid=
    click "$box_x" "$(box_y 1)"
    wait_for "the failed send to be told" told_of "État de la liaison: Erreur"
    "$accessibility" main Erreur || fail "the status after the service stopped"
    echo "ok: with the service stopped, the window's next change shows Erreur"
    quit_from_menu
    [ "$status" -eq 0 ] || fail "the program ended with status $status after the service"
elif [ "$manager" = none ]; then
    "$virtual_module" --no-module -- env DISPLAY=:nowhere "$program" -display "$DISPLAY" \
        >"$log" 2>&1 &
    module_pid=$!
    wait_for "the main window without a module" has_window Pelvane
    "$accessibility" main "Erreur ouverture" || fail "the status without a module"
    click "$box_x" "$(box_y 1)"
    wait_for "the failed send to be told" told_of "État de la liaison: Erreur"
    "$accessibility" main Erreur || fail "the status after a failed send"
    echo "ok: a screen reader is told of the status's change"
    quit_from_menu
    [ "$status" -eq 0 ] || fail "the program without a module ended with status $status"
fi
