#!/usr/bin/env bash
# Gives every file and folder of the staged release the same time and mode, and packs the
# folder into the portable zip, so that the same files always make the same bytes:
# entries in byte order, the times given (the commit's) in UTC, no owners and no
# extra attributes. Setup takes the file times from the staged folder as well.
#
#   pack-zip.sh --times EPOCH FOLDER        only set the times and modes
#   pack-zip.sh EPOCH ZIP FOLDER            and write ZIP (from FOLDER's parent)
#
# An empty EPOCH leaves the times as they are.
set -euo pipefail
set_times() {
    local epoch="$1" folder="$2"
    # The modes the zip records come from the checkout and the caches: one set for all.
    find "$folder" -type d -exec chmod 755 {} +
    find "$folder" -type f -exec chmod 644 {} +
    find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) -exec chmod 755 {} +
    [ -n "$epoch" ] || return 0
    find "$folder" -exec touch -h -d "@$epoch" {} +
}
if [ "${1:-}" = --times ]; then
    set_times "$2" "$3"
    exit 0
fi
epoch="$1" zip="$2" folder="$3"
set_times "$epoch" "$folder"
rm -f "$zip"
cd "$(dirname "$folder")"
# zip writes local times; in UTC the same epoch gives the same bytes everywhere.
find "$(basename "$folder")" -print | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$zip"
