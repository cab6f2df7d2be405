#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#  1. the whole project with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors;
#  2. the threaded parts (engine host, console run, publisher) again with ThreadSanitizer;
#  3. each fuzz target for a short run (VX_FUZZ_SECONDS, default 30) with clang's libFuzzer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
asan="$root/build/asan"
# The benchmarks are built here too (not run: their figures come from release builds), so they keep compiling.
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_WARNINGS_AS_ERRORS=ON \
  -DVX_SANITIZE=address,undefined -DVX_BENCH=ON >/dev/null
cmake --build "$asan" -j"$jobs"
ctest --test-dir "$asan" --output-on-failure -j"$jobs"

echo "== ThreadSanitizer (threaded parts)"
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_WARNINGS_AS_ERRORS=ON \
  -DVX_SANITIZE=thread >/dev/null
cmake --build "$tsan" -j"$jobs" --target vx_core_engine_test vx_app_test vx_publish_test
"$tsan/core/engine/vx_core_engine_test" --gtest_brief=1
"$tsan/app/vx_app_test" --gtest_brief=1
"$tsan/tools/publish/vx_publish_test" --gtest_brief=1

echo "== Fuzz targets"
fuzz="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_FUZZ=ON \
  -DVX_WARNINGS_AS_ERRORS=ON >/dev/null
mapfile -t targets < <(cmake --build "$fuzz" --target help | sed -n 's/^\(vx_fuzz_[a-z0-9_]*\):.*/\1/p')
cmake --build "$fuzz" -j"$jobs" --target "${targets[@]}"
for target in "${targets[@]}"; do
  binary=$(find "$fuzz" -type f -name "$target" -perm -u+x | head -n 1)
  corpus="$fuzz/corpus/$target"
  mkdir -p "$corpus"
  # Seed inputs, when the target has any, live in <folder>/fuzz/corpus/<name> beside its source.
  seeds=()
  while IFS= read -r dir; do seeds+=("$dir"); done < <(find "$root" -path "$root/build" -prune -o \
    -type d -path "*/fuzz/corpus/${target#vx_fuzz_}" -print)
  echo "-- $target"
  "$binary" -max_total_time="${VX_FUZZ_SECONDS:-30}" -max_len=65536 -timeout=10 "$corpus" "${seeds[@]}" 2>&1 \
    | tail -n 2
done
echo "== all tests passed"
