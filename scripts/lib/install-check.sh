#!/usr/bin/env bash
# Installs Pelvane into a staging directory (DESTDIR) from a Release build in build/b-stage,
# checks the installed files, starts the installed program once offscreen, validates the
# desktop entry and the AppStream metainfo, then builds the Debian package and checks it.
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
udev_dir=$(pkg-config --variable=udevdir udev 2>/dev/null || true)
udev_dir=${udev_dir:-/usr/lib/udev}
expected=(
    "usr/bin/Pelvane"
    "usr/lib/$multiarch/pelvane/libDllPelvane.so"
    "usr/lib/$multiarch/pelvane/libpelvane-win32.so"
    "usr/share/applications/org.pelvane.Pelvane.desktop"
    "usr/share/icons/hicolor/32x32/apps/org.pelvane.Pelvane.png"
    "usr/share/metainfo/org.pelvane.Pelvane.metainfo.xml"
    "${udev_dir#/}/rules.d/70-pelvane.rules"
    "usr/bin/pelvanectl"
    "usr/share/bash-completion/completions/pelvanectl"
    "usr/share/locale/fr/LC_MESSAGES/pelvanectl.mo"
    "usr/share/man/man1/pelvanectl.1.gz"
)
# check_file_list NAME LISTED: the listed files must be exactly the expected ones.
check_file_list() {
    local name=$1 listed=$2
    local want
    want=$(printf '%s\n' "${expected[@]}" | sort)
    if [ "$listed" != "$want" ]; then
        fail "$name does not hold the expected files:"
        diff <(echo "$want") <(echo "$listed") || true
    else
        echo "$name: ${#expected[@]} files, as expected"
    fi
}
check_file_list "staging directory" "$(cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort)"

# The program finds its libraries through its RUNPATH alone.
program="$stage/usr/bin/Pelvane"
if env -u LD_LIBRARY_PATH ldd "$program" | grep -q 'not found'; then
    fail "unresolved libraries:"
    ldd "$program" | grep 'not found'
elif [ "$(realpath "$(env -u LD_LIBRARY_PATH ldd "$program" | awk '/libDllPelvane/ {print $3}')")" != \
    "$stage/usr/lib/$multiarch/pelvane/libDllPelvane.so" ]; then
    fail "the installed program does not load the installed libDllPelvane.so"
    ldd "$program"
else
    echo "ldd: every library resolves, DllPelvane from the installed tree"
fi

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

# The Debian package of the same files.
rm -f "$build"/pelvane_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/pelvane_*.deb)
echo "package: $(basename "$deb")"
check_file_list "package" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort)"
[ "$(dpkg-deb -f "$deb" Package)" = pelvane ] || fail "the package is not named pelvane"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for library in libqt6widgets6 libusb-1.0-0; do
    [[ $depends == *"$library"* ]] || fail "the package does not depend on $library"
done
# apt must be able to install it: simulated, so the machine is left as it is.
apt-get install --simulate "$deb" >/dev/null || fail "apt-get cannot install $deb"

# pelvanectl as installed: it switches the virtual module and speaks French from its installed
# catalogue, man renders its page without a warning, and bash finds its completion.
pelvanectl="$stage/usr/bin/pelvanectl"
virtual_module="$build/tools/virtual-module/virtual-module"
locales="$build/locales"
[ -d "$locales/fr_FR.UTF-8" ] || { mkdir -p "$locales" && localedef -i fr_FR -f UTF-8 "$locales/fr_FR.UTF-8"; }
output=$(env -u LD_LIBRARY_PATH LANG=C.UTF-8 LC_ALL= LANGUAGE= \
    "$virtual_module" -- "$pelvanectl" -v set 1 3 2>&1) || fail "installed pelvanectl set 1 3 failed: $output"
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

[ "$failures" -eq 0 ] && echo "install check: passed"
[ "$failures" -eq 0 ]
