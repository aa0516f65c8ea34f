#!/bin/sh
# Makes the Wine prefix that the win32 tests run in and keeps one wineserver
# alive for all of them ("start"), or ends it ("stop"). The server and the
# services wineboot leaves running must not hold CTest's output pipes, or
# CTest would wait for them.
set -eu
case "$1" in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left by an interrupted run would refuse to be made persistent.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >"$WINEPREFIX/wineboot.log" 2>&1 ||
      { cat "$WINEPREFIX/wineboot.log"; exit 1; }
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
