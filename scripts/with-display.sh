#!/usr/bin/env bash
# Runs a command with an X display: the current one when there is one, else a
# private Xvfb server (24-bit screen) for the command's lifetime. The window
# tests need it; nothing else does.
set -euo pipefail
if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" "$@"
