#!/usr/bin/env bash
# Installs what is missing, builds the program (Release) and starts it.
#
#   scripts/run.sh                 on a desktop: the Corvane Budgeting window, which starts
#                                  the server, shows its progress and opens the browser;
#                                  without a display: the server alone
#   scripts/run.sh --server [...]  the server alone, with its options (--port, --db-path,
#                                  --debug, ...); stop it with Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build -- corvane frontend_assets

if [ "${1:-}" != "--server" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec ./build/bin/corvane
fi
[ "${1:-}" = "--server" ] && shift
echo "Starting the Corvane Budgeting server; once it prints \"Running on\", open that address (by default http://127.0.0.1:5002/) in your browser."
exec ./build/bin/corvane --server --no-framework-debug "$@"
