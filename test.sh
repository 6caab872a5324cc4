#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh                      plain build in build/
#   ./test.sh --sanitize address   AddressSanitizer + UBSan build in build-asan/
#   ./test.sh --sanitize thread    ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh

sanitize=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="${2:-}"; shift 2 ;;
    *) echo "usage: ./test.sh [--sanitize address|thread]" >&2; exit 2 ;;
  esac
done

kx_install_deps
case "$sanitize" in
  "") dir=build; extra=() ;;
  address) dir=build-asan; extra=(-DKX_SANITIZE=address -DKX_BUILD_BENCH=OFF) ;;
  thread) dir=build-tsan; extra=(-DKX_SANITIZE=thread -DKX_BUILD_BENCH=OFF) ;;
  *) echo "unknown sanitizer: $sanitize" >&2; exit 2 ;;
esac
kx_build "$dir" all "${extra[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp}"
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300
