#!/usr/bin/env bash
# Starts the desktop application.
set -euo pipefail
echo "make run: the desktop host is not built yet, so the application cannot start." >&2
exit 1
