#!/bin/sh
# Runs a Windows program under Wine in a new, empty Wine prefix (made here, removed after).
#   fresh_prefix.sh WINE PREFIX PROGRAM [ARGUMENTS...]
set -eu
wine="$1"
prefix="$2"
shift 2
rm -rf "$prefix"
# No menu entries or file associations written into the Linux desktop.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
"$wine" wineboot --init >/dev/null 2>&1
status=0
"$wine" "$@" || status=$?
"$wine" wineboot --end-session >/dev/null 2>&1 || true
rm -rf "$prefix"
exit "$status"
