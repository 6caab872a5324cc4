#!/usr/bin/env bash
# Installs what is missing, builds, and runs kxHub in the demo working
# directory examples/demo/. Arguments are passed on to kxHub.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
kx_install_deps
kx_build build
root=$(pwd)
cd examples/demo
exec "$root/build/bin/kxHub" "$@"
