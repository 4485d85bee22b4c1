#!/usr/bin/env bash
# Installs what is missing, builds the program (Release) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build -- corvane
exec ./build/bin/corvane "$@"
