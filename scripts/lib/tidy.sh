#!/usr/bin/env bash
# Runs clang-tidy (the root .clang-tidy) over the library, the Windows layer, the driver, the
# virtual module, pelvanectl and the module service, with every warning an error, using the compile commands of the
# main build in build/. Also checks that every C++ file is formatted with the root .clang-format.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
cd "$PELVANE_ROOT"

git ls-files -- '*.h' '*.cpp' | xargs clang-format --dry-run --Werror

git ls-files -- 'link/*.cpp' 'winapi/src/*.cpp' 'driver/*.cpp' 'tests/support/*.cpp' \
    'tools/virtual-module/*.cpp' 'cli/*.cpp' 'service/*.cpp' 'ipc/*.cpp' |
    xargs -P "$PELVANE_JOBS" -n 1 clang-tidy -p build --quiet --warnings-as-errors='*' 2>/dev/null
echo "clang-format and clang-tidy: clean"
