#!/usr/bin/env bash
# Runs a Windows test program under Wine on a virtual X display, in a Wine prefix of its own: a
# prefix booted without a display (as the other tests' is) keeps a desktop that cannot show
# windows.   on-display.sh WINE64 WINESERVER PROGRAM [ARGS...]
set -euo pipefail
wine64=$1 wineserver=$2
shift 2
export WINEPREFIX WINEDEBUG=-all
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/painel-display-XXXXXX")
trap '"$wineserver" -k 2>/dev/null || true; "$wineserver" -w 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
xvfb-run -a "$wine64" "$@"
