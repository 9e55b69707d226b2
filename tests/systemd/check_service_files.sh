#!/usr/bin/env bash
# Installs the build into a scratch root and checks the module service's files there, as
# installed: systemd-analyze verify on its units (the command they start is in place, the manual
# page they name resolves, no warning) and security on the service's hardening, systemd-sysusers creating the user and group they run
# as, and, where udevadm is installed, udevadm test on the udev rules for the module and for
# another device, in a mount namespace of its own with a made-up sysfs. Exits 77 (skipped) when
# the service is not built or systemd's tools are missing.
#
# check_service_files.sh CMAKE BUILD_DIR SERVICE_BUILT PREFIX UNIT_DIR SYSUSERS_DIR RULES_DIR
#     (directories relative to PREFIX unless absolute; PELVANE_UDEVADM names another udevadm)
set -euo pipefail

# Run inside the mount namespace: udevadm test on a USB device VENDOR:PRODUCT with the given rule
# files as the only ones of ours and STAGE/group as /etc/group, the output on standard output.
if [ "${1:-}" = --udev-case ]; then
    udevadm=$2 vendor=$3 product=$4 stage=$5
    shift 5
    # What udevadm writes (its database, /dev/char links) stays in the namespace. A mount this
    # machine refuses ends the case with 77: not tried.
    scratch=$stage/namespace
    mkdir -p "$scratch" &&
        mount -t tmpfs none "$scratch" &&
        mkdir "$scratch/dev" && touch "$scratch/dev/null" &&
        mount --bind /dev/null "$scratch/dev/null" &&
        mount --rbind "$scratch/dev" /dev &&
        mount -t tmpfs none /run &&
        mkdir -p /run/udev/rules.d &&
        { [ ! -d /etc/udev/rules.d ] || mount -t tmpfs none /etc/udev/rules.d; } &&
        cp "$@" /run/udev/rules.d/ &&
        mount --bind "$stage/group" /etc/group &&
        mount -t tmpfs none /sys || exit 77
    device=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2
    mkdir -p "$device" /sys/bus/usb
    ln -s ../../../../../bus/usb "$device/subsystem"
    printf '%s\n' MAJOR=189 MINOR=1 DEVNAME=bus/usb/001/002 DEVTYPE=usb_device DRIVER=usb \
        BUSNUM=001 DEVNUM=002 >"$device/uevent"
    echo "$vendor" >"$device/idVendor"
    echo "$product" >"$device/idProduct"
    # A directory stands for sysfs here.
    SYSTEMD_DEVICE_VERIFY_SYSFS=0 "$udevadm" test --action=add "$device" 2>&1
    exit 0
fi

cmake=$1 build=$2 service_built=$3 prefix=$4
absolute() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }
unit_dir=$(absolute "$5") sysusers_dir=$(absolute "$6") rules_dir=$(absolute "$7")

skip() { echo "skipped: $*"; exit 77; }
[ "$service_built" = 1 ] || skip "pelvaned is not built, so its files are not installed"
command -v systemd-analyze >/dev/null || skip "no systemd-analyze"
command -v systemd-sysusers >/dev/null || skip "no systemd-sysusers"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage "$cmake" --install "$build" >/dev/null

# systemd-analyze verify with the staged tree as root finds the units and the command there;
# the rest of the system's units come from this machine's unit directory.
host_units=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
host_units=${host_units:-/lib/systemd/system}
[ -d "$host_units" ] || skip "no systemd unit directory on this machine"
mkdir -p "$stage$host_units"
cp -rn "$host_units/." "$stage$host_units/"
for unit in pelvaned.socket pelvaned.service; do
    [ -f "$stage$unit_dir/$unit" ] || fail "$unit is not installed in $unit_dir"
done
if verdict=$(MANPATH="$stage$prefix/share/man" systemd-analyze verify --root="$stage" \
    pelvaned.socket pelvaned.service 2>&1) && [ -z "$verdict" ]; then
    echo "systemd-analyze verify: no complaint"
else
    fail "systemd-analyze verify: ${verdict:-failed}"
fi

# The service's exposure as systemd rates its hardening (0 to 10, lower is safer): 1.4 as it
# stands, so that losing any one of its protections shows here.
exposure=$(systemd-analyze security --offline=yes --root="$stage" pelvaned.service 2>&1 |
    sed -n 's/.*Overall exposure level for pelvaned.service: \([0-9.]*\).*/\1/p')
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 1.4) }'; then
    echo "systemd-analyze security: exposure $exposure"
else
    fail "systemd-analyze security: exposure ${exposure:-unknown}, above 1.4"
fi

# The user and group the service runs as are the ones sysusers.d creates, the user in the group.
mkdir -p "$stage/etc"
[ -f "$stage$sysusers_dir/pelvaned.conf" ] || fail "pelvaned.conf is not in $sysusers_dir"
if ! systemd-sysusers --root="$stage" 2>"$stage/sysusers.log" ||
    grep -qv '^Creating ' "$stage/sysusers.log"; then
    fail "systemd-sysusers: $(cat "$stage/sysusers.log")"
fi
unit_value() { sed -n "s/^$1=//p" "$stage$unit_dir/pelvaned.service"; }
user=$(unit_value User) group=$(unit_value Group)
group_id=$(awk -F: -v g="$group" '$1 == g { print $3 }' "$stage/etc/group")
user_group=$(awk -F: -v u="$user" '$1 == u { print $4 }' "$stage/etc/passwd")
if [ -z "$user" ] || [ -z "$group_id" ] || [ "$user_group" != "$group_id" ]; then
    fail "the service runs as $user:$group, which sysusers.d does not create as user and group"
else
    echo "sysusers.d: $user created in $group"
fi

# udevadm test, for the plain rule alone and with the service's rule, on the module and on
# another device. The service's group gets an id in a copy of /etc/group, so that it resolves.
udevadm=${PELVANE_UDEVADM:-$(command -v udevadm || true)}
if [ "$(id -u)" = 0 ]; then ns=(unshare --mount); else ns=(unshare --mount --map-root-user); fi
if [ -z "$udevadm" ]; then
    echo "udevadm is not installed: the udev rules are not tried"
elif ! "${ns[@]}" true 2>/dev/null; then
    echo "no mount namespace can be made here: the udev rules are not tried"
else
    cp /etc/group "$stage/group"
    grep -q "^$group:" "$stage/group" || echo "$group:x:64999:" >>"$stage/group"
    gid=$(awk -F: -v g="$group" '$1 == g { print $3 }' "$stage/group")
    plain=$stage$rules_dir/70-pelvane.rules
    service=$stage$rules_dir/69-pelvaned.rules
    # The value the last rule to set KEY gave it, as udevadm test logs it.
    last() { grep -E "^1-2: .*:[0-9]+ $1 " <<<"$out" | tail -n 1 | awk '{print $NF}'; }
    # name | vendor | product | rule files | given to: seat, service or neither
    while IFS='|' read -r name vendor product rules given; do
        status=0
        # shellcheck disable=SC2086
        out=$("${ns[@]}" "$BASH" "$0" --udev-case "$udevadm" "$vendor" "$product" "$stage" \
            $rules) || status=$?
        if [ "$status" -eq 77 ]; then
            echo "udev, $name: this machine refuses the namespace's mounts, not tried"
            continue
        fi
        tags=$(sed -n 's/^TAGS=//p' <<<"$out")
        wants=$(sed -n 's/^SYSTEMD_WANTS=//p' <<<"$out")
        seat=no service=no
        [[ $tags == *:uaccess:* ]] && seat=yes
        [ "$(last GROUP)" = "$gid" ] && [ "$(last MODE)" = 0660 ] && [[ $tags == *:systemd:* ]] &&
            [ "$wants" = pelvaned.socket ] && service=yes
        case $given in
            seat) want_seat=yes want_service=no ;;
            service) want_seat=no want_service=yes ;;
            *) want_seat=no want_service=no ;;
        esac
        if [ "$seat" = "$want_seat" ] && [ "$service" = "$want_service" ]; then
            echo "udev, $name: given to $given"
        else
            fail "udev, $name: to the seat $seat, to the service $service (TAGS=$tags," \
                "SYSTEMD_WANTS=$wants, GROUP $(last GROUP), MODE $(last MODE)); udevadm said:"
            echo "$out"
        fi
    done <<EOF
the module, plain rule alone|0c70|0000|$plain|seat
the module, with the service's rule|0c70|0000|$plain $service|service
another device, with the service's rule|1d6b|0002|$plain $service|neither
EOF
fi

[ "$failures" -eq 0 ] || exit 1
