#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need,
# then the front end's JavaScript packages (frontend/package-lock.json).
# Only what is missing is installed; `apt-get update` runs once, first.
#
#   scripts/install-deps.sh            what building and running need
#   scripts/install-deps.sh --tests    also what the tests need (Chromium for the browser tests)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3 libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libcpp-httplib-dev libcurl4-openssl-dev
  libcli11-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev xvfb xauth lsof faketime
)
# The browser tests drive Debian's Chromium; it is large, so only the test
# path installs it.
TEST_PACKAGES=(chromium)

with_tests=0
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=1 ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

wanted=("${PACKAGES[@]}")
[ "$with_tests" -eq 1 ] && wanted+=("${TEST_PACKAGES[@]}")
# Node.js and npm come from Debian unless a node is already on the PATH.
command -v node >/dev/null 2>&1 || wanted+=(nodejs)
command -v npm >/dev/null 2>&1 || wanted+=(npm)

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end's packages, pinned by the lockfile; installed again only when
# the lockfile changed since the last install.
# A node_modules that is a link to another checkout's packages is left alone:
# a clean install would empty the folder the link points to.
stamp=frontend/node_modules/.package-lock.json
if [ -L frontend/node_modules ]; then
  echo "frontend/node_modules links to $(readlink frontend/node_modules); not installing into it"
elif [ ! -f "$stamp" ] || [ frontend/package-lock.json -nt "$stamp" ]; then
  echo "Installing the front end's JavaScript packages"
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
fi
