#!/usr/bin/env bash
# Installs what is missing, builds, and runs kxHub in the demo working
# directory examples/demo/. Arguments are passed on to kxHub; without any,
# a short synthetic recording is generated there (once) and replayed.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
kx_install_deps
# The program and its tools only; ./test.sh builds the tests and benchmarks.
kx_build build programs
root=$(pwd)
cd examples/demo
if [ $# -eq 0 ]; then
  if [ ! -f recording/imu.bin ]; then
    echo "Generating the demo recording examples/demo/recording ..."
    rm -rf recording.tmp
    "$root/build/bin/kxgen" recording.tmp --scenario fusion --seed 1
    mv recording.tmp recording
  fi
  exec "$root/build/bin/kxHub" -r recording
fi
exec "$root/build/bin/kxHub" "$@"
