#!/usr/bin/env bash
# Builds the program and starts it. Arguments are passed to the program
# (for example -l for the log window, -s for simulator mode).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
exec "$root/build/vantora-upgrade" "$@"
