#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, ASan and UBSan in
# fuzz/build/, seeds each from small valid inputs and runs each in turn.
#   ./fuzz.sh [seconds per target, default 30] [target ...]
# Corpora stay in fuzz/build/corpus/<target>/ and grow from run to run; a
# finding is written to fuzz/build/artifacts/ and the script exits with 1.
# Once mended, keep the finding in fuzz/findings/<target>/: the test suite
# replays those (tests/fuzz), and every run here starts from them too.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh

seconds="${1:-30}"
shift || true
case "$seconds" in
  ''|*[!0-9]*) echo "usage: ./fuzz.sh [seconds] [target ...]" >&2; exit 2 ;;
esac

mapfile -t all_targets < <(sed -n 's/^kx_fuzz_target(\([a-z_]*\) .*/\1/p' fuzz/targets.cmake)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

KX_PACKAGES+=(clang libclang-rt-dev)
kx_install_deps

dir=fuzz/build
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKX_FUZZ=ON -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF
fi
cmake --build "$dir" -j "$(nproc)" --target kx_fuzz_seeds "${targets[@]}"

corpus="$dir/corpus"
mkdir -p "$corpus" "$dir/artifacts" "$dir/logs"
"$dir/bin/kx_fuzz_seeds" "$corpus"
mkdir -p "$corpus/fuzz_sensor_cal" "$corpus/fuzz_config_info"
cp tests/data/SensorCal.xml "$corpus/fuzz_sensor_cal/fixture.xml"
cp examples/demo/kxHub.info "$corpus/fuzz_config_info/demo.info"

max_len() {
  case "$1" in
    fuzz_ombrix_packet) echo 128 ;;
    fuzz_gps_datagram) echo 256 ;;
    fuzz_sensor_cal|fuzz_fisheye_cal) echo 16384 ;;
    fuzz_tcp_request|fuzz_fiducial_image) echo 4096 ;;
    *) echo 8192 ;;
  esac
}

# Parsers that read files do so from a scratch folder; keep it in memory.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
printf '%-20s %8s %12s %s\n' target seconds executions result
for t in "${targets[@]}"; do
  mkdir -p "$corpus/$t"
  log="$dir/logs/$t.log"
  findings=()
  [ -d "fuzz/findings/$t" ] && findings=("fuzz/findings/$t")
  # -malloc_limit_mb reports any single allocation above it as a finding.
  if "$dir/bin/$t" "$corpus/$t" "${findings[@]}" -max_total_time="$seconds" -max_len="$(max_len "$t")" \
      -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 -use_value_profile=1 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" >"$log" 2>&1; then
    result="clean"
  else
    result="FOUND: see $log"
    failed+=("$t")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf '%-20s %8s %12s %s\n' "$t" "$seconds" "${runs:-?}" "$result"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]} (inputs in $dir/artifacts/)" >&2
  exit 1
fi
