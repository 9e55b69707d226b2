#!/usr/bin/env bash
# The bash completion of pelvanectl: what it offers after each kind of word.
set -u
source "$1"
failures=0
# expect WORDS... :: OFFERED: the completion of the last word of WORDS offers OFFERED.
expect() {
    local words=() offered
    while [ "$1" != "::" ]; do words+=("$1"); shift; done
    shift
    COMP_WORDS=(pelvanectl "${words[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _pelvanectl
    offered="${COMPREPLY[*]}"
    if [ "$offered" != "$*" ]; then
        echo "pelvanectl ${words[*]}<TAB>: offered '$offered', expected '$*'"
        failures=$((failures + 1))
    fi
}
expect "" :: set mask check list
expect ch :: check
expect set "" :: 1 2 3 4
expect set 1 3 "" :: 2 4
expect -v set 2 "" :: 1 3 4
expect mask "" :: 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15
expect mask 1 :: 1 10 11 12 13 14 15
expect mask 12 "" ::
expect check "" ::
expect --v :: --verbose --version
expect set - :: -v --verbose --module -h --help -V --version
# After "--" every word is an operand: no options, the verb and its operands as usual.
expect -- "" :: set mask check list
expect -- - ::
expect -- set 1 "" :: 2 3 4
expect set -- -v "" :: 1 2 3 4
expect -v -- mask "" :: 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15
expect mask -1 "" ::
expect l :: list
expect list "" ::
# After --module its value, a place: those the kernel lists, not interfaces nor root hubs.
devices=$(mktemp -d)
trap 'rm -rf "$devices"' EXIT
mkdir "$devices/1-2" "$devices/1-2:1.0" "$devices/3-1.4" "$devices/usb1"
_pelvanectl_usb_devices=$devices
expect --module "" :: 1-2 3-1.4
expect --module 3 :: 3-1.4
expect -v --module 1-2 "" :: set mask check list
expect --module 1-2 set "" :: 1 2 3 4
expect --module 1-2 -- - ::
[ "$(complete -p pelvanectl)" = "complete -F _pelvanectl pelvanectl" ] ||
    { echo "not registered for pelvanectl"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "completion: every case as expected"
[ "$failures" -eq 0 ]
