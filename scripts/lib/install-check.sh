#!/usr/bin/env bash
# Builds the Debian packages as Debian would (dpkg-buildpackage from a clean copy of the tree,
# without the tests, which the other stages run), runs lintian on them, checks every package's
# files, relations and maintainer scripts, the hardening of every ELF file and the library's
# self-containment, then unpacks them into a scratch root: the desktop files are validated, the
# window is started from its desktop entry, pelvanectl, the README's C example (pkg-config) and
# a CMake project (find_package) run on the virtual module. Last, a second build of the same
# tree in another directory, later, must give byte-identical packages.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
pelvane_install_packages

build="$PELVANE_ROOT/build/b-deb"
failures=0
fail() { echo "install check: $*"; failures=$((failures + 1)); }

version=$(dpkg-parsechangelog -l "$PELVANE_ROOT/debian/changelog" -S Version)
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
libdir="usr/lib/$multiarch"
packages=(libdllpelvane1 libdllpelvane-dev pelvane pelvane-mqtt)

# build_packages DIR: copies the tree as git knows it (tracked and new files, nothing ignored)
# into DIR/pelvane-VERSION and builds the binary packages there; they land in DIR.
build_packages() {
    local dir=$1
    rm -rf "$dir"
    mkdir -p "$dir/pelvane-$version"
    (cd "$PELVANE_ROOT" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 cp --parents -t "$dir/pelvane-$version")
    (cd "$dir/pelvane-$version" &&
        DEB_BUILD_OPTIONS="nocheck parallel=$PELVANE_JOBS" dpkg-buildpackage -us -uc -b \
            >"$dir/build.log" 2>&1) || { tail -n 40 "$dir/build.log"; return 1; }
}

echo "== dpkg-buildpackage -us -uc -b"
first="$build/first"
build_packages "$first" || { fail "dpkg-buildpackage failed"; exit 1; }
changes="$first/pelvane_${version}_$arch.changes"
deb() { echo "$first/$1_${version}_$arch.deb"; }
for package in "${packages[@]}" libdllpelvane1-dbgsym pelvane-dbgsym pelvane-mqtt-dbgsym; do
    [ -f "$(deb "$package")" ] || fail "no package $package"
done

echo "== lintian --pedantic -I"
lintian_log="$build/lintian.log"
if lintian --pedantic -I --fail-on error,warning,pedantic "$changes" >"$lintian_log" 2>&1; then
    # Only information tags can remain here, each explained in the issue's note.
    grep -v '^running with root privileges' "$lintian_log" || true
    echo "lintian: no error, warning or pedantic tag"
else
    fail "lintian:"
    cat "$lintian_log"
fi

# check_file_list NAME LISTED EXPECTED...: the listed files must be exactly the expected ones.
check_file_list() {
    local name=$1 listed=$2
    shift 2
    local want
    want=$(printf '%s\n' "$@" | sort)
    if [ "$listed" != "$want" ]; then
        fail "$name does not hold the expected files:"
        diff <(echo "$want") <(echo "$listed") || true
    else
        echo "$name: $# files, as expected"
    fi
}
deb_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort; }
doc_files() { echo "usr/share/doc/$1/changelog.gz" "usr/share/doc/$1/copyright"; }
icons=()
for size in 32 64 128 256; do
    icons+=("usr/share/icons/hicolor/${size}x$size/apps/org.pelvane.Pelvane.png")
done
# shellcheck disable=SC2046 # the documents are words
check_file_list "libdllpelvane1" "$(deb_files "$(deb libdllpelvane1)")" \
    "$libdir/libDllPelvane.so.1" "$libdir/libDllPelvane.so.$version" \
    $(doc_files libdllpelvane1)
# shellcheck disable=SC2046
check_file_list "libdllpelvane-dev" "$(deb_files "$(deb libdllpelvane-dev)")" \
    "usr/include/DllPelvane.h" "$libdir/libDllPelvane.so" \
    "$libdir/cmake/DllPelvane/DllPelvaneConfig.cmake" \
    "$libdir/cmake/DllPelvane/DllPelvaneConfigVersion.cmake" \
    "$libdir/pkgconfig/dllpelvane.pc" $(doc_files libdllpelvane-dev)
# The module service, its units, user and udev rule come with the service, never without it.
service_files=()
if deb_files "$(deb pelvane)" | grep -qx usr/lib/pelvane/pelvaned; then
    service_files=("usr/lib/pelvane/pelvaned" "lib/systemd/system/pelvaned.service"
        "lib/systemd/system/pelvaned.socket" "usr/lib/sysusers.d/pelvaned.conf"
        "lib/udev/rules.d/69-pelvaned.rules")
fi
# shellcheck disable=SC2046
check_file_list "pelvane" "$(deb_files "$(deb pelvane)")" "${service_files[@]}" \
    "usr/bin/Pelvane" "usr/bin/pelvanectl" \
    "lib/udev/rules.d/70-pelvane.rules" \
    "usr/share/applications/org.pelvane.Pelvane.desktop" \
    "usr/share/metainfo/org.pelvane.Pelvane.metainfo.xml" "${icons[@]}" \
    "usr/share/man/man1/Pelvane.1.gz" "usr/share/man/man1/pelvanectl.1.gz" \
    "usr/share/bash-completion/completions/pelvanectl" \
    "usr/share/locale/fr/LC_MESSAGES/pelvanectl.mo" $(doc_files pelvane)
# shellcheck disable=SC2046
check_file_list "pelvane-mqtt" "$(deb_files "$(deb pelvane-mqtt)")" \
    "usr/bin/pelvane-mqtt" "usr/share/man/man1/pelvane-mqtt.1.gz" \
    "lib/systemd/system/pelvane-mqtt.service" "lib/systemd/system/pelvane-mqtt@.service" \
    "usr/share/doc/pelvane-mqtt/examples/mqtt.conf" $(doc_files pelvane-mqtt)

# field PACKAGE FIELD: a control field of the package.
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for package in libdllpelvane1 libdllpelvane-dev; do
    [ "$(field "$package" Multi-Arch)" = same ] || fail "$package is not Multi-Arch: same"
done
[ "$(field libdllpelvane-dev Depends)" = "libdllpelvane1 (= $version)" ] ||
    fail "libdllpelvane-dev depends on: $(field libdllpelvane-dev Depends)"
for package in "${packages[@]}"; do echo "$package depends: $(field "$package" Depends)"; done
# A program on the library pulls neither the window's Qt nor the programs' package.
library_depends=$(field libdllpelvane1 Depends)
[[ $library_depends != *qt* && $library_depends != *pelvane* ]] ||
    fail "libdllpelvane1 pulls in: $library_depends"
# libusb is loaded by name on first use, so no needed-library entry tells dpkg-shlibdeps of it.
for package in libdllpelvane1 pelvane; do
    [[ $(field "$package" Depends) == *"libusb-1.0-0 (>="* ]] ||
        fail "$package does not depend on libusb-1.0-0"
done
[[ $(field pelvane Depends) == *"libdllpelvane1 (>= $version)"* ]] ||
    fail "pelvane does not depend on libdllpelvane1 (>= $version)"
# The bridge is the only package that pulls libmosquitto.
[[ $(field pelvane-mqtt Depends) == *"libdllpelvane1 (>= $version)"* &&
    $(field pelvane-mqtt Depends) == *libmosquitto1* ]] ||
    fail "pelvane-mqtt depends on: $(field pelvane-mqtt Depends)"
for package in libdllpelvane1 libdllpelvane-dev pelvane; do
    [[ $(field "$package" Depends) != *mosquitto* ]] || fail "$package pulls in libmosquitto"
done
# A first installation of the bridge neither enables nor starts it (it has no configuration
# yet): its postinst, run as under a running systemd with a deb-systemd-helper, a
# deb-systemd-invoke and a systemctl that note their arguments (the service never installed
# before, every service enabled by default).
mqtt_control="$build/mqtt-control"
rm -rf "$mqtt_control"
dpkg-deb -e "$(deb pelvane-mqtt)" "$mqtt_control"
mkdir -p "$mqtt_control/bin"
for helper in deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"$SYSTEMD_LOG"\n[ "$1" != debian-installed ]\n' \
        "$helper" >"$mqtt_control/bin/$helper"
    chmod +x "$mqtt_control/bin/$helper"
done
SYSTEMD_LOG="$mqtt_control/log" PATH="$mqtt_control/bin:$PATH" \
    unshare --mount --map-root-user sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && sh "$1" configure' \
    check "$mqtt_control/postinst" >/dev/null 2>&1 || fail "pelvane-mqtt's postinst failed"
if grep -Eq 'helper enable|invoke (start|restart)' "$mqtt_control/log" 2>/dev/null; then
    fail "installing pelvane-mqtt enables or starts its service:"
    cat "$mqtt_control/log"
else
    echo "installing pelvane-mqtt enables and starts nothing"
fi
# dpkg-shlibdeps of other packages learns the three names and their versions from the symbols
# file; the trigger has the loader's cache refreshed.
symbols=$(dpkg-deb -I "$(deb libdllpelvane1)" symbols | grep '^ ' | awk '{print $1}' | sort |
    tr '\n' ' ')
[ "$symbols" = "ClosePelvane@Base OpenPelvane@Base SendPelvane@Base " ] ||
    fail "the symbols file lists: $symbols"
[[ $(dpkg-deb -I "$(deb libdllpelvane1)" triggers) == *"activate-noawait ldconfig"* ]] ||
    fail "libdllpelvane1 does not trigger ldconfig"

# Every ELF file of every package (the debug symbols aside) is hardened, as hardening-check
# would judge it: position-independent, RELRO and BIND_NOW, stack protector, fortified calls.
root="$build/root"
rm -rf "$root"
mkdir -p "$root"
for package in "${packages[@]}"; do dpkg-deb -x "$(deb "$package")" "$root"; done
elves=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    elves=$((elves + 1))
    name=${file#"$root"/}
    header=$(readelf -hW "$file")
    programs=$(readelf -lW "$file")
    dynamic=$(readelf -dW "$file")
    symbols=$(nm -D "$file")
    missing=()
    grep -q 'Type:.*DYN' <<<"$header" || missing+=("PIE")
    [[ $name != usr/bin/* ]] || grep -q 'FLAGS_1).*PIE' <<<"$dynamic" || missing+=("PIE flag")
    grep -q GNU_RELRO <<<"$programs" || missing+=("RELRO")
    grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || missing+=("BIND_NOW")
    grep -q ' U __stack_chk_fail' <<<"$symbols" || missing+=("stack protector")
    grep -Eq ' U __[a-z_]+_chk(@|$)' <<<"$symbols" || missing+=("_FORTIFY_SOURCE")
    if [ ${#missing[@]} -gt 0 ]; then
        fail "$name lacks: ${missing[*]}"
    else
        echo "hardened: $name (PIE, RELRO, BIND_NOW, stack protector, fortified)"
    fi
done < <(find "$root" -type f -print0)
[ "$elves" -eq $((4 + ${#service_files[@]} / 5)) ] || fail "found $elves ELF files"

# The library is one self-contained shared object: the three functions, no Windows name, only
# system libraries, no RUNPATH; the programs find it without one either.
library="$root/$libdir/libDllPelvane.so.$version"
"$PELVANE_ROOT/tests/unit/link/check-exports.sh" "$library" "$PELVANE_ROOT/winapi/include" ||
    fail "the packaged library is not self-contained"
dynamic_of() { readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p"; }
[ "$(dynamic_of "$library" SONAME)" = libDllPelvane.so.1 ] || fail "the library's SONAME"
for file in "$library" "$root/usr/bin/Pelvane" "$root/usr/bin/pelvanectl" \
    "$root/usr/bin/pelvane-mqtt"; do
    [ -z "$(dynamic_of "$file" RUNPATH)$(dynamic_of "$file" RPATH)" ] ||
        fail "${file#"$root"/} has a RUNPATH"
done
[ "$(readlink "$root/$libdir/libDllPelvane.so")" = libDllPelvane.so.1 ] ||
    fail "libDllPelvane.so does not point to libDllPelvane.so.1"
[ "$(readlink "$root/$libdir/libDllPelvane.so.1")" = "libDllPelvane.so.$version" ] ||
    fail "libDllPelvane.so.1 does not point to libDllPelvane.so.$version"

# apt must be able to install the three: simulated, so the machine is left as it is.
apt-get install --simulate "$(deb libdllpelvane1)" "$(deb libdllpelvane-dev)" "$(deb pelvane)" \
    "$(deb pelvane-mqtt)" >/dev/null || fail "apt-get cannot install the packages"

desktop-file-validate "$root/usr/share/applications/org.pelvane.Pelvane.desktop" ||
    fail "desktop-file-validate"
# The id keeps the program's capital P, which appstreamcli notes and nothing else.
appstream_log=$(appstreamcli validate --pedantic --no-net --no-color \
    "$root/usr/share/metainfo/org.pelvane.Pelvane.metainfo.xml" 2>&1) || true
appstream_other=$(grep -E '^[EWIP]: ' <<<"$appstream_log" |
    grep -v 'cid-contains-uppercase-letter' || true)
if [ -n "$appstream_other" ] || ! grep -q 'cid-contains-uppercase-letter' <<<"$appstream_log"; then
    fail "appstreamcli validate --pedantic:"
    echo "$appstream_log"
else
    echo "appstreamcli validate --pedantic: only the upper-case id"
fi
# The icon at every size, the larger ones scaled from the 32 x 32 picture without smoothing.
"$PELVANE_ROOT/tests/packaging/check-icons.sh" "$root/usr/share/icons/hicolor" \
    org.pelvane.Pelvane ||
    fail "the packaged icons"

export LD_LIBRARY_PATH="$root/$libdir"
# The window, started from its desktop entry: the probe ends it once the window has been drawn
# (exit status 87); a time-out means it never showed.
probe="$build/shown_probe.so"
# shellcheck disable=SC2046 # the flags are words
c++ -std=c++17 -shared -fPIC -o "$probe" "$PELVANE_ROOT/bench/shown_probe.cpp" \
    $(pkg-config --cflags --libs Qt6Gui) || fail "the probe does not build"
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/org.pelvane.Pelvane.desktop")
status=0
# shellcheck disable=SC2086 # the entry's command line is words
PATH="$root/usr/bin:$PATH" QT_QPA_PLATFORM=offscreen LD_PRELOAD="$probe" \
    timeout 30 $exec_line >/dev/null 2>&1 || status=$?
if [ "$status" -eq 87 ]; then
    echo "the window starts from its desktop entry ($exec_line) and shows"
else
    fail "the window from the desktop entry did not show (exit status $status)"
fi

# pelvane's maintainer scripts, run with a udevadm that notes its arguments, in a mount
# namespace of their own where /run is empty or holds udev's directory (udev running or not).
control="$build/control"
rm -rf "$control"
dpkg-deb -e "$(deb pelvane)" "$control"
fake_bin="$build/fake-udevadm"
mkdir -p "$fake_bin"
cat >"$fake_bin/udevadm" <<'FAKE'
#!/bin/sh
echo "udevadm $*" >>"$UDEVADM_LOG"
exit "${UDEVADM_STATUS:-0}"
FAKE
chmod +x "$fake_bin/udevadm"
# What debhelper's snippets for the service call: noted apart, always succeeding.
for tool in systemd-sysusers deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"$OTHER_LOG"\n' "$tool" >"$fake_bin/$tool"
    chmod +x "$fake_bin/$tool"
done
reload="udevadm control --reload-rules"
rule=$(grep '^SUBSYSTEM' "$root/lib/udev/rules.d/70-pelvane.rules")
vendor=$(sed -n 's/.*ATTRS{idVendor}=="\([0-9a-f]*\)".*/\1/p' <<<"$rule")
product=$(sed -n 's/.*ATTRS{idProduct}=="\([0-9a-f]*\)".*/\1/p' <<<"$rule")
[ "$vendor:$product" = 0c70:0000 ] || fail "the rule names the device $vendor:$product"
# The trigger replays the devices the rule matches.
trigger="udevadm trigger --subsystem-match=usb --attr-match=idVendor=$vendor"
trigger+=" --attr-match=idProduct=$product"
# check_script SCRIPT ARGUMENT UDEV UDEVADM_STATUS EXPECTED: SCRIPT ARGUMENT exits 0 and calls
# udevadm as EXPECTED says (lines), with udev running when UDEV is "running".
check_script() {
    local script=$1 argument=$2 udev=$3 udevadm_status=$4 expected=$5
    local log="$build/udevadm.log"
    rm -f "$log" "$build/other.log"
    local status=0
    UDEVADM_LOG=$log OTHER_LOG="$build/other.log" UDEVADM_STATUS=$udevadm_status \
        PATH="$fake_bin:$PATH" \
        unshare --mount --map-root-user sh -c \
        'mount -t tmpfs tmpfs /run && { [ "$1" != running ] || mkdir /run/udev; } && sh "$2" "$3"' \
        check "$udev" "$control/$script" "$argument" >/dev/null 2>&1 || status=$?
    local called
    called=$(cat "$log" 2>/dev/null || true)
    if [ "$status" -ne 0 ] || [ "$called" != "$expected" ]; then
        fail "$script $argument (udev $udev, udevadm exiting $udevadm_status):" \
            "exit status $status, called:"
        echo "${called:-nothing}"
    fi
}
script_failures=$failures
check_script postinst configure running 0 "$reload"$'\n'"$trigger"
# With the service, its user is created on configuring.
if [ ${#service_files[@]} -gt 0 ] &&
    ! grep -qx 'systemd-sysusers pelvaned.conf' "$build/other.log"; then
    fail "postinst configure does not create the service's user"
fi
check_script postinst configure running 1 "$reload"$'\n'"$trigger"
check_script postinst configure absent 0 ""
check_script postinst abort-upgrade running 0 ""
check_script postrm remove running 0 "$reload"
check_script postrm purge running 1 "$reload"
check_script postrm remove absent 0 ""
check_script postrm upgrade running 0 ""
[ "$failures" -ne "$script_failures" ] ||
    echo "maintainer scripts: udev's rules reloaded and the module's devices replayed as expected"

# The virtual module, from the main build.
virtual_module="$PELVANE_ROOT/build/tools/virtual-module/virtual-module"
if [ ! -x "$virtual_module" ]; then
    cmake -S "$PELVANE_ROOT" -B "$PELVANE_ROOT/build" -G Ninja >/dev/null
    cmake --build "$PELVANE_ROOT/build" -j "$PELVANE_JOBS" --target virtual-module >/dev/null
fi
# check_switches NAME OUTPUTS COMMAND...: COMMAND on the virtual module exits 0, and the module
# received one command that set its outputs as OUTPUTS says ("1=on 2=off ...").
check_switches() {
    local name=$1 outputs=$2
    shift 2
    local out status=0
    out=$("$virtual_module" -- "$@" 2>&1) || status=$?
    if [ "$status" -ne 0 ] || ! grep -q "commande 1: .* -> sorties: $outputs; réponse" <<<"$out" ||
        grep -q "commande 2" <<<"$out"; then
        fail "$name did not switch the module (exit status $status):"
        echo "$out"
    else
        echo "$name switched the virtual module: sorties: $outputs"
    fi
}

# pelvanectl as packaged: it switches the virtual module and speaks French from its packaged
# catalogue, man renders its page without a warning, and bash finds its completion.
pelvanectl="$root/usr/bin/pelvanectl"
LANG=C.UTF-8 LC_ALL='' LANGUAGE='' check_switches "pelvanectl set 1 3" "1=on 2=off 3=on 4=off" \
    "$pelvanectl" set 1 3
locales="$build/locales"
[ -d "$locales/fr_FR.UTF-8" ] ||
    { mkdir -p "$locales" && localedef -i fr_FR -f UTF-8 "$locales/fr_FR.UTF-8"; }
status=0
output=$(LANG=fr_FR.UTF-8 LC_ALL='' LANGUAGE='' LOCPATH="$locales" \
    "$virtual_module" --no-module -- "$pelvanectl" check 2>&1) || status=$?
if [ "$status" -eq 1 ] && [[ $output == *"pelvanectl: aucun module n'est branché"* ]]; then
    echo "pelvanectl speaks French from its packaged catalogue"
else
    fail "pelvanectl check with no module, in French (status $status): $output"
fi
for manual in pelvanectl Pelvane pelvane-mqtt; do
    page="$root/usr/share/man/man1/$manual.1.gz"
    if warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) && [ -z "$warnings" ]; then
        echo "man renders $manual(1)"
    else
        fail "man does not render $manual(1) cleanly: $warnings"
    fi
done
completion="$root/usr/share/bash-completion/completions/pelvanectl"
# shellcheck disable=SC1090
if (source "$completion" && complete -p pelvanectl) >/dev/null 2>&1; then
    echo "bash completes pelvanectl"
else
    fail "the packaged completion does not register pelvanectl"
fi

# The README's C example through pkg-config, as it stands there, on the packaged development
# files; and the header's version is the package's.
consumers="$build/consumers"
rm -rf "$consumers"
mkdir -p "$consumers"
sed -n '/^## Using the library/,/^## /p' "$PELVANE_ROOT/README.md" |
    sed -n '/^```c$/,/^```$/p' | sed '1d;$d' >"$consumers/switch.c"
pkg_config=(env PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig"
    pkg-config)
if ! flags=$("${pkg_config[@]}" --cflags --libs dllpelvane); then
    fail "pkg-config does not find dllpelvane in $root"
elif [ "$("${pkg_config[@]}" --modversion dllpelvane)" != "$version" ]; then
    fail "dllpelvane.pc gives version $("${pkg_config[@]}" --modversion dllpelvane)"
else
    # shellcheck disable=SC2086 # the flags are words
    if cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$consumers/switch" "$consumers/switch.c" \
        $flags; then
        check_switches "the README's C example" "1=on 2=off 3=off 4=off" "$consumers/switch"
        status=0
        "$virtual_module" --no-module -- "$consumers/switch" >/dev/null 2>&1 || status=$?
        [ "$status" -eq 1 ] || fail "the C example without a module exited with $status, not 1"
    else
        fail "the README's C example does not build with $flags"
    fi
    printf '#include <DllPelvane.h>\n#include <stdio.h>\nint main(void) {\n%s\n}\n' \
        'printf("%d.%d.%d\n", DLLPELVANE_VERSION_MAJOR, DLLPELVANE_VERSION_MINOR,
                DLLPELVANE_VERSION_PATCH); return 0;' >"$consumers/version.c"
    # shellcheck disable=SC2086
    cc -std=c99 -o "$consumers/version" "$consumers/version.c" $flags &&
        [ "$("$consumers/version")" = "$version" ] ||
        fail "the header's version macros do not say $version"
fi

# A CMake project through find_package(DllPelvane), in C++; one written for another major
# version is refused (the SONAME differs).
consumer_build="$consumers/cmake"
if cmake -S "$PELVANE_ROOT/tests/sdk/cmake-consumer" -B "$consumer_build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >/dev/null &&
    cmake --build "$consumer_build" >/dev/null; then
    check_switches "the CMake project" "1=off 2=on 3=off 4=on" "$consumer_build/switch-outputs" 0x0A
else
    fail "the CMake project does not build on the packaged development files"
fi
for wanted in 0.9 2.0; do
    if cmake -S "$PELVANE_ROOT/tests/sdk/cmake-consumer" -B "$consumers/cmake-$wanted" -G Ninja \
        -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
        -DDLLPELVANE_WANTED="$wanted" >/dev/null 2>&1; then
        fail "find_package(DllPelvane $wanted) accepted version $version"
    fi
done
unset LD_LIBRARY_PATH

# The same tree built again, elsewhere and later, gives the same bytes.
echo "== dpkg-buildpackage again, in another directory"
second="$build/second/somewhere/else"
if build_packages "$second"; then
    same=0
    for file in "$first"/*.deb; do
        if cmp -s "$file" "$second/$(basename "$file")"; then
            same=$((same + 1))
        else
            fail "$(basename "$file") differs between two builds of the same tree"
        fi
    done
    echo "reproducible: $same packages byte-identical in $first and $second"
else
    fail "the second dpkg-buildpackage failed"
fi

[ "$failures" -eq 0 ] && echo "install check: passed"
[ "$failures" -eq 0 ]
