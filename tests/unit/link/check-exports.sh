#!/usr/bin/env bash
# Checks that a built libDllPelvane.so defines exactly OpenPelvane, SendPelvane and ClosePelvane
# among its dynamic symbols, under their C names.
set -euo pipefail
library=$1
defined=$(nm -D --defined-only "$library" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$defined" != "ClosePelvane OpenPelvane SendPelvane " ]; then
    echo "libDllPelvane.so defines: $defined" >&2
    exit 1
fi
echo "defined dynamic symbols: $defined"
