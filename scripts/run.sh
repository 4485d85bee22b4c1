#!/usr/bin/env bash
# Installs what is missing, builds the program (Release) and runs the API
# server on the configured database (default: corvane_budgeting.db in the
# configuration folder). Extra arguments go to the server (--port, --db-path,
# --debug, ...). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build -- corvane frontend_assets
echo "Starting the Corvane Budgeting server; once it prints \"Running on\", open that address (by default http://127.0.0.1:5002/) in your browser."
exec ./build/bin/corvane --server --no-framework-debug "$@"
