#!/usr/bin/env bash
# Installs what is missing, builds, and runs kxHub in the demo working
# directory. Arguments are passed on to kxHub; without any, the bundled demo
# recording is replayed.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
kx_install_deps
kx_build build
root=$(pwd)
cd examples/demo
if [ $# -gt 0 ]; then
  exec "$root/build/bin/kxHub" "$@"
fi
exec "$root/build/bin/kxHub"
