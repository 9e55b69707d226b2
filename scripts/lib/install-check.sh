#!/usr/bin/env bash
# Installs Pelvane into a staging directory (DESTDIR) from a Release build in build/b-stage,
# checks the installed files, starts the installed program once offscreen, validates the
# desktop entry and the AppStream metainfo, then builds the two Debian packages and checks
# their files, control data, maintainer scripts and lintian's verdict. Last, it extracts both
# packages into a root of their own, builds a C program (pkg-config) and a CMake project
# (find_package) against it as another project would, and runs both on the virtual module.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
pelvane_install_packages

build="$PELVANE_ROOT/build/b-stage"
# Release at -O2, as Debian builds its packages (GCC 12 reports false array-bounds and restrict
# warnings at -O3, which -Werror would turn into failures).
release=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
    "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")
stage="$build/stage"
# The shown probe comes from the benchmarks; nothing of them is installed.
pelvane_build b-stage "${release[@]}" -DCMAKE_INSTALL_PREFIX=/usr \
    -DPELVANE_WERROR=ON -DPELVANE_BUILD_TESTS=OFF -DPELVANE_BUILD_BENCH=ON
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" >/dev/null

failures=0
fail() { echo "install check: $*"; failures=$((failures + 1)); }

multiarch=$(gcc -print-multiarch)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
udev_dir=$(pkg-config --variable=udevdir udev 2>/dev/null || true)
udev_dir=${udev_dir:-/usr/lib/udev}
libdir="usr/lib/$multiarch"
runtime_files=(
    "usr/bin/Pelvane"
    "$libdir/libDllPelvane.so.1"
    "$libdir/libDllPelvane.so.$version"
    "usr/share/applications/org.pelvane.Pelvane.desktop"
    "usr/share/doc/pelvane/changelog.gz"
    "usr/share/doc/pelvane/copyright"
    "usr/share/icons/hicolor/32x32/apps/org.pelvane.Pelvane.png"
    "usr/share/lintian/overrides/pelvane"
    "usr/share/man/man1/Pelvane.1.gz"
    "usr/share/metainfo/org.pelvane.Pelvane.metainfo.xml"
    "${udev_dir#/}/rules.d/70-pelvane.rules"
    "usr/bin/pelvanectl"
    "usr/share/bash-completion/completions/pelvanectl"
    "usr/share/locale/fr/LC_MESSAGES/pelvanectl.mo"
    "usr/share/man/man1/pelvanectl.1.gz"
)
development_files=(
    "usr/include/DllPelvane.h"
    "$libdir/libDllPelvane.so"
    "$libdir/cmake/DllPelvane/DllPelvaneConfig.cmake"
    "$libdir/cmake/DllPelvane/DllPelvaneConfigVersion.cmake"
    "$libdir/pkgconfig/dllpelvane.pc"
    "usr/share/doc/pelvane-dev/changelog.gz"
    "usr/share/doc/pelvane-dev/copyright"
)
# The module service's units, user and udev rule come with the service, never without it.
if [ -e "$stage/usr/lib/pelvane/pelvaned" ]; then
    unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
    unit_dir=${unit_dir:-/usr/lib/systemd/system}
    sysusers_dir=$(pkg-config --variable=sysusersdir systemd 2>/dev/null || true)
    sysusers_dir=${sysusers_dir:-/usr/lib/sysusers.d}
    runtime_files+=(
        "usr/lib/pelvane/pelvaned"
        "${unit_dir#/}/pelvaned.service"
        "${unit_dir#/}/pelvaned.socket"
        "${sysusers_dir#/}/pelvaned.conf"
        "${udev_dir#/}/rules.d/69-pelvaned.rules"
    )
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
files_under() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort); }
check_file_list "staging directory" "$(files_under "$stage")" \
    "${runtime_files[@]}" "${development_files[@]}"

# The library's names: the development link and the SONAME link lead to the versioned file,
# whose SONAME is the link's name.
[ "$(readlink "$stage/$libdir/libDllPelvane.so")" = libDllPelvane.so.1 ] ||
    fail "libDllPelvane.so does not point to libDllPelvane.so.1"
[ "$(readlink "$stage/$libdir/libDllPelvane.so.1")" = "libDllPelvane.so.$version" ] ||
    fail "libDllPelvane.so.1 does not point to libDllPelvane.so.$version"
# dynamic FILE TAG: the values of FILE's dynamic entries TAG (SONAME, NEEDED), one a line.
dynamic() { readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p"; }
soname=$(dynamic "$stage/$libdir/libDllPelvane.so.$version" SONAME)
[ "$soname" = libDllPelvane.so.1 ] || fail "the library's SONAME is '$soname'"
# The library holds its Windows layer and needs only system libraries: no RUNPATH.
[ -z "$(dynamic "$stage/$libdir/libDllPelvane.so.$version" RUNPATH)" ] ||
    fail "libDllPelvane.so.1 has a RUNPATH"

# check_links_as_consumer NAME FILE ROOT: FILE needs libDllPelvane.so.1, and every library it
# needs resolves (from ROOT where it is one of ours) without help.
check_links_as_consumer() {
    local name=$1 file=$2 root=$3
    shift 3
    local libs
    libs=$(dynamic "$file" NEEDED)
    grep -qx libDllPelvane.so.1 <<<"$libs" || fail "$name does not need libDllPelvane.so.1: $libs"
    local resolved
    resolved=$(env -u LD_LIBRARY_PATH "$@" ldd "$file")
    if grep -q 'not found' <<<"$resolved"; then
        fail "$name: unresolved libraries:"
        grep 'not found' <<<"$resolved"
    elif [ "$(realpath "$(awk '/libDllPelvane/ {print $3}' <<<"$resolved")")" != \
        "$root/$libdir/libDllPelvane.so.$version" ]; then
        fail "$name does not load the libraries of $root"
        echo "$resolved"
    else
        echo "$name: every library resolves, DllPelvane from $root"
    fi
}
# The installed program finds the installed library through its RUNPATH alone, wherever the
# tree lies.
program="$stage/usr/bin/Pelvane"
check_links_as_consumer "the installed program" "$program" "$stage"
check_links_as_consumer "the installed pelvanectl" "$stage/usr/bin/pelvanectl" "$stage"

# The program has no way to quit from the command line: the probe ends it once its window has
# been drawn (exit status 87); a timeout means it never showed.
probe="$build/bench/libpelvane_shown_probe.so"
status=0
env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen LD_PRELOAD="$probe" \
    timeout 30 "$program" >/dev/null 2>&1 || status=$?
if [ "$status" -eq 87 ]; then
    echo "the installed program starts and shows its window"
else
    fail "the installed program did not show its window (exit status $status)"
fi

desktop-file-validate "$stage/usr/share/applications/org.pelvane.Pelvane.desktop" ||
    fail "desktop-file-validate"
appstreamcli validate --no-net "$stage/usr/share/metainfo/org.pelvane.Pelvane.metainfo.xml" ||
    fail "appstreamcli validate"

# The two Debian packages of the same files.
rm -f "$build"/pelvane_*.deb "$build"/pelvane-dev_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
runtime_deb=$(ls "$build"/pelvane_*.deb)
development_deb=$(ls "$build"/pelvane-dev_*.deb)
deb_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort; }
for deb in "$runtime_deb" "$development_deb"; do echo "package: $(basename "$deb")"; done
check_file_list "package pelvane" "$(deb_files "$runtime_deb")" "${runtime_files[@]}"
check_file_list "package pelvane-dev" "$(deb_files "$development_deb")" "${development_files[@]}"
[ "$(dpkg-deb -f "$runtime_deb" Package)" = pelvane ] || fail "the package is not named pelvane"
[ "$(dpkg-deb -f "$development_deb" Package)" = pelvane-dev ] ||
    fail "the development package is not named pelvane-dev"
depends=$(dpkg-deb -f "$runtime_deb" Depends)
echo "pelvane depends: $depends"
for library in libqt6widgets6 libusb-1.0-0; do
    [[ $depends == *"$library"* ]] || fail "pelvane does not depend on $library"
done
[ "$(dpkg-deb -f "$development_deb" Depends)" = "pelvane (= $version)" ] ||
    fail "pelvane-dev does not depend on pelvane $version: $(dpkg-deb -f "$development_deb" Depends)"
# Other packages' dpkg-shlibdeps learn from shlibs which pelvane a program built on the library
# needs; the trigger has the loader's cache refreshed.
[ "$(dpkg-deb -I "$runtime_deb" shlibs)" = "libDllPelvane 1 pelvane (>= $version)" ] ||
    fail "pelvane's shlibs: $(dpkg-deb -I "$runtime_deb" shlibs 2>&1)"
[ "$(dpkg-deb -I "$runtime_deb" triggers)" = "activate-noawait ldconfig" ] ||
    fail "pelvane does not trigger ldconfig"

# lintian on both: no error and no warning; overrides in packaging/ carry their reasons.
lintian_log=$(mktemp)
if lintian --fail-on error,warning "$runtime_deb" "$development_deb" >"$lintian_log" 2>&1; then
    echo "lintian: no error, no warning"
else
    fail "lintian:"
    cat "$lintian_log"
fi
rm -f "$lintian_log"

# apt must be able to install both: simulated, so the machine is left as it is.
apt-get install --simulate "$runtime_deb" "$development_deb" >/dev/null ||
    fail "apt-get cannot install the packages"

# pelvane's maintainer scripts, run with a udevadm that notes its arguments, in a mount
# namespace of their own where /run is empty or holds udev's directory (udev running or not).
control="$build/control"
rm -rf "$control"
dpkg-deb -e "$runtime_deb" "$control"
fake_bin="$build/fake-udevadm"
mkdir -p "$fake_bin"
cat >"$fake_bin/udevadm" <<'FAKE'
#!/bin/sh
echo "udevadm $*" >>"$UDEVADM_LOG"
exit "${UDEVADM_STATUS:-0}"
FAKE
chmod +x "$fake_bin/udevadm"
reload="udevadm control --reload-rules"
trigger="udevadm trigger --subsystem-match=usb --attr-match=idVendor=0c70"
trigger+=" --attr-match=idProduct=0000"
# check_script SCRIPT ARGUMENT UDEV UDEVADM_STATUS EXPECTED: SCRIPT ARGUMENT exits 0 and calls
# udevadm as EXPECTED says (lines), with udev running when UDEV is "running".
check_script() {
    local script=$1 argument=$2 udev=$3 udevadm_status=$4 expected=$5
    local log="$build/udevadm.log"
    rm -f "$log"
    local status=0
    UDEVADM_LOG=$log UDEVADM_STATUS=$udevadm_status PATH="$fake_bin:$PATH" \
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
check_script postinst configure running 1 "$reload"$'\n'"$trigger"
check_script postinst configure absent 0 ""
check_script postinst abort-upgrade running 0 ""
check_script postrm remove running 0 "$reload"
check_script postrm purge running 1 "$reload"
check_script postrm remove absent 0 ""
check_script postrm upgrade running 0 ""
[ "$failures" -ne "$script_failures" ] ||
    echo "maintainer scripts: udev's rules reloaded and the module's devices replayed as expected"

# pelvanectl as installed: it switches the virtual module and speaks French from its installed
# catalogue, man renders its page without a warning, and bash finds its completion.
pelvanectl="$stage/usr/bin/pelvanectl"
virtual_module="$build/tools/virtual-module/virtual-module"
locales="$build/locales"
[ -d "$locales/fr_FR.UTF-8" ] ||
    { mkdir -p "$locales" && localedef -i fr_FR -f UTF-8 "$locales/fr_FR.UTF-8"; }
output=$(env -u LD_LIBRARY_PATH LANG=C.UTF-8 LC_ALL= LANGUAGE= \
    "$virtual_module" -- "$pelvanectl" -v set 1 3 2>&1) ||
    fail "installed pelvanectl set 1 3 failed: $output"
if [[ $output == *"commande 1: 55 AA AF"* && $output == *"1=on 2=off 3=on 4=off"* ]]; then
    echo "the installed pelvanectl switches outputs 1 and 3 on"
else
    fail "installed pelvanectl set 1 3 did not send its command: $output"
fi
status=0
output=$(env -u LD_LIBRARY_PATH LANG=fr_FR.UTF-8 LC_ALL= LANGUAGE= LOCPATH="$locales" \
    "$virtual_module" --no-module -- "$pelvanectl" check 2>&1) || status=$?
if [ "$status" -eq 1 ] && [[ $output == *"pelvanectl: aucun module n'est branché"* ]]; then
    echo "the installed pelvanectl speaks French from its installed catalogue"
else
    fail "installed pelvanectl check with no module, in French (status $status): $output"
fi
manual="$stage/usr/share/man/man1/pelvanectl.1.gz"
if warnings=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null) && [ -z "$warnings" ] &&
    MANWIDTH=80 man -l "$manual" 2>/dev/null | grep -q '^EXIT STATUS'; then
    echo "man renders pelvanectl(1)"
else
    fail "man does not render pelvanectl(1) cleanly: $warnings"
fi
completion="$stage/usr/share/bash-completion/completions/pelvanectl"
# shellcheck disable=SC1090
if (source "$completion" && complete -p pelvanectl) >/dev/null 2>&1; then
    echo "bash completes pelvanectl"
else
    fail "the installed completion does not register pelvanectl"
fi

# Both packages' files, as dpkg would lay them out, in a root that other projects build on.
root="$build/root"
rm -rf "$root"
mkdir -p "$root"
for deb in "$runtime_deb" "$development_deb"; do dpkg-deb -x "$deb" "$root"; done
# check_switches NAME MASK_OUTPUTS COMMAND...: COMMAND on the virtual module exits 0, and the
# module received one command that set its outputs as MASK_OUTPUTS says ("1=on 2=off ...").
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

# A C program through pkg-config: the README's example, as it stands there.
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
elif [[ $flags != *"-I$root/usr/include"* || $flags != *"-L$root/$libdir"* ]]; then
    fail "pkg-config's flags do not lead into $root: $flags"
else
    # shellcheck disable=SC2086 # the flags are words
    if cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$consumers/switch" "$consumers/switch.c" \
        $flags; then
        check_links_as_consumer "the C program" "$consumers/switch" "$root" \
            LD_LIBRARY_PATH="$root/$libdir"
        LD_LIBRARY_PATH="$root/$libdir" check_switches "the C program" \
            "1=on 2=off 3=off 4=off" "$consumers/switch"
        # With no module, its failure reaches the program.
        status=0
        LD_LIBRARY_PATH="$root/$libdir" "$virtual_module" --no-module -- "$consumers/switch" \
            >/dev/null 2>&1 || status=$?
        [ "$status" -eq 1 ] || fail "the C program without a module exited with $status, not 1"
    else
        fail "the README's C example does not build with $flags"
    fi
fi

# A CMake project through find_package(DllPelvane), in C++.
consumer_build="$consumers/cmake"
if cmake -S "$PELVANE_ROOT/tests/sdk/cmake-consumer" -B "$consumer_build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >/dev/null &&
    cmake --build "$consumer_build" >/dev/null; then
    check_links_as_consumer "the CMake project" "$consumer_build/switch-outputs" "$root"
    check_switches "the CMake project" "1=off 2=on 3=off 4=on" "$consumer_build/switch-outputs" 0x0A
else
    fail "the CMake project does not build on the installed package"
fi
# A project written for another major version than this one's is refused: the SONAME differs.
for wanted in 0.9 2.0; do
    if cmake -S "$PELVANE_ROOT/tests/sdk/cmake-consumer" -B "$consumers/cmake-$wanted" -G Ninja \
        -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
        -DDLLPELVANE_WANTED="$wanted" >/dev/null 2>&1; then
        fail "find_package(DllPelvane $wanted) accepted version $version"
    fi
done

[ "$failures" -eq 0 ] && echo "install check: passed"
[ "$failures" -eq 0 ]
