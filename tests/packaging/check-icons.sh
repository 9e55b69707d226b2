#!/usr/bin/env bash
# Checks the application icon in an icon theme directory (DIR/SIZExSIZE/apps/ID.png): it is at
# 32, 64, 128 and 256 pixels, and each larger one is the 32 x 32 picture with every pixel made a
# square of pixels (scaled without smoothing): sampling it back down gives the 32 x 32 image
# exactly, and so does blowing that one up.
# Usage: check-icons.sh DIR ID
set -euo pipefail
dir=$1
id=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
small="$dir/32x32/apps/$id.png"
[ "$(identify -format '%wx%h' "$small")" = 32x32 ] || { echo "no 32 x 32 icon: $small"; exit 1; }
status=0
for size in 64 128 256; do
    icon="$dir/${size}x$size/apps/$id.png"
    if [ ! -f "$icon" ]; then
        echo "no $size x $size icon: $icon"
        status=1
        continue
    fi
    convert "$icon" -sample 32x32 "$work/down.png"
    convert "$small" -sample "${size}x$size" "$work/up.png"
    down=$(compare -metric AE "$work/down.png" "$small" null: 2>&1 || true)
    up=$(compare -metric AE "$work/up.png" "$icon" null: 2>&1 || true)
    if [ "$down" = 0 ] && [ "$up" = 0 ]; then
        echo "icon ${size}x$size: the 32 x 32 picture, each pixel a square of $((size / 32))"
    else
        echo "the ${size}px icon is not the 32px picture scaled ($down, $up pixels differ)"
        status=1
    fi
done
exit "$status"
