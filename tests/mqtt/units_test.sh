#!/usr/bin/env bash
# pelvane-mqtt's systemd units as built: systemd-analyze verify finds nothing to say, with the
# program and its manual page taken from the build tree.
# usage: units_test.sh BUILT_UNIT_DIR PROGRAM MANUAL_PAGE_GZ
set -euo pipefail
units=$1 program=$2 manual=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/man/man1"
cp "$manual" "$scratch/man/man1/"
for unit in pelvane-mqtt.service pelvane-mqtt@.service; do
    name=$unit
    [ "$unit" = pelvane-mqtt@.service ] && name=pelvane-mqtt@kitchen.service
    sed "s|^ExecStart=[^ ]*|ExecStart=$program|" "$units/$unit" >"$scratch/$name"
    grep -q "^ExecStart=$program --config /etc/pelvane/mqtt" "$scratch/$name"
    said=$(MANPATH="$scratch/man" systemd-analyze verify "$scratch/$name" 2>&1 || true)
    if [ -n "$said" ]; then
        echo "$unit: $said"
        exit 1
    fi
done
grep -q '^ExecStart=.*--config /etc/pelvane/mqtt-%i.conf$' "$units/pelvane-mqtt@.service"
grep -q '^ExecStart=.*--config /etc/pelvane/mqtt.conf$' "$units/pelvane-mqtt.service"
echo "units: clean"
