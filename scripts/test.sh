#!/usr/bin/env bash
# Installs what is missing, then checks and tests everything:
#  1. the formatting of every source file (clang-format, the project's .clang-format);
#  2. the whole project with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors: every test,
#     the fuzz targets' seed corpora replayed, the benchmarks compiled;
#  3. again with ThreadSanitizer (clang), every test program that starts a thread or runs one that does;
#  4. each fuzz target for a few seconds (VX_FUZZ_SECONDS, default 5) with clang's libFuzzer; long runs are
#     scripts/fuzz.sh's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
stage() { echo "== $1 ($(date -u +%H:%M:%S))"; }

stage "Formatting"
cd "$root"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
asan="$root/build/asan"
# The benchmarks are built here too (not run: their figures come from release builds), so they keep compiling.
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_WARNINGS_AS_ERRORS=ON \
  -DVX_SANITIZE=address,undefined -DVX_BENCH=ON >/dev/null
cmake --build "$asan" -j"$jobs"
ctest --test-dir "$asan" --output-on-failure -j"$jobs"

stage "ThreadSanitizer"
tsan="$root/build/tsan"
# Built with clang: its ThreadSanitizer is the reference one, it compiles this tree in about two thirds of GCC's
# time, and its warnings (errors here) check the code with a second compiler.
# (Named on the command line, not through CC/CXX, so that a tree configured with another compiler is reconfigured.)
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DVX_WARNINGS_AS_ERRORS=ON -DVX_SANITIZE=thread >/dev/null
cmake --build "$tsan" -j"$jobs" --target vx_threaded_tests
# The publisher's command-line cases run the same compression threads on other inputs: two of them keep those
# threads under ThreadSanitizer, the rest run under AddressSanitizer only (they cost minutes here).
tsan_skip='^PublishTest\.(SecondVersionReusesUnchangedBlobs|RefusesWhatWouldBreakLaunchersOrLeakTheKey|ADamagedBlobIsWrittenAgainWhenRepublishing|VerifyFindsADamagedBlobAndAForeignKey|UsageErrors|ReleaseRootMayNotLieInsideTheGameFolder|KeyFilesArePrivateAndNeverOverwritten)$'
ctest --test-dir "$tsan" --output-on-failure -j"$jobs" -L threads -E "$tsan_skip"

stage "Fuzz targets"
VX_FUZZ_SECONDS=${VX_FUZZ_SECONDS:-5} bash "$root/scripts/fuzz.sh"
stage "All tests passed"
