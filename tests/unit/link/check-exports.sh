#!/usr/bin/env bash
# Checks that a built libDllPelvane.so is self-contained: its dynamic symbols define exactly
# OpenPelvane, SendPelvane and ClosePelvane under their C names, no Windows name of the layer's
# headers appears among them (defined or imported), and it needs only the C runtime (with its
# loader), the C++ runtime and libusb (and a sanitizer's runtime in a sanitizer build). It also
# stays loaded after dlclose (NODELETE): its driver's threads live as long as the process.
# Usage: check-exports.sh LIBRARY WINAPI_INCLUDE_DIR
set -euo pipefail
library=$1
include_dir=$2
status=0

defined=$(nm -D --defined-only "$library" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$defined" != "ClosePelvane OpenPelvane SendPelvane " ]; then
    echo "libDllPelvane.so defines: $defined" >&2
    status=1
fi

# Every function our windows.h and setupapi.h declare, and the I/O manager's names.
name_pattern='s/.*\bWINAPI[[:space:]]\{1,\}\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p'
windows_names=$(sed -n "$name_pattern" \
    "$include_dir/windows.h" "$include_dir/setupapi.h" | sort -u)
if [ "$(wc -l <<<"$windows_names")" -lt 20 ]; then
    echo "too few Windows functions found declared in $include_dir: $windows_names" >&2
    exit 1
fi
symbols=$(nm -D "$library" | awk '{print $NF}' | sed 's/@.*//')
shown=$(grep -Fxf <(printf '%s\n' "$windows_names") <<<"$symbols" || true)
shown+=$(nm -DC "$library" | grep -F 'pelvane::' || true)
if [ -n "$shown" ]; then
    echo "Windows layer names in the dynamic symbols:" $shown >&2
    status=1
fi

needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
allowed='^(libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]|libm\.so\.6|libstdc\+\+\.so\.6'
allowed+='|libgcc_s\.so\.1|libusb-1\.0\.so\.0|lib(a|ub|t)san\.so\.[0-9]+)$'
unexpected=$(grep -Ev "$allowed" <<<"$needed" || true)
if [ -n "$unexpected" ]; then
    echo "libDllPelvane.so needs other libraries:" $unexpected >&2
    status=1
fi
if ! readelf -d "$library" | grep -q 'FLAGS_1).*NODELETE'; then
    echo "libDllPelvane.so can be unloaded under its driver's threads (no NODELETE)" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "defined: $defined; needs:" $needed
exit "$status"
