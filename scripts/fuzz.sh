#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for VX_FUZZ_SECONDS (default 600), or only the targets
# named as arguments ("manifest" or "vx_fuzz_manifest"). Findings and the grown corpus stay in build/fuzz/:
#   build/fuzz/corpus/<target>/    inputs found so far (seeded from <folder>/fuzz/corpus/<name>/ in the tree)
#   build/fuzz/findings/<target>/  crashes, leaks and time-outs, one file each
# A finding fails the run; replay it with build/fuzz/<path>/<target> <file>, and add it to the seed corpus once
# fixed (the normal build replays every seed as an ordinary test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
seconds=${VX_FUZZ_SECONDS:-600}
fuzz="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_FUZZ=ON \
  -DVX_WARNINGS_AS_ERRORS=ON >/dev/null
mapfile -t targets < <(cmake --build "$fuzz" --target help | sed -n 's/^\(vx_fuzz_[a-z0-9_]*\):.*/\1/p')
if [ $# -gt 0 ]; then
  targets=()
  for name in "$@"; do targets+=("vx_fuzz_${name#vx_fuzz_}"); done
fi
cmake --build "$fuzz" -j"$(nproc)" --target "${targets[@]}"
failed=0
for target in "${targets[@]}"; do
  binary=$(find "$fuzz" -type f -name "$target" -perm -u+x | head -n 1)
  corpus="$fuzz/corpus/$target"
  findings="$fuzz/findings/$target"
  mkdir -p "$corpus" "$findings"
  seeds=()
  while IFS= read -r dir; do seeds+=("$dir"); done < <(find "$root" -path "$root/build" -prune -o \
    -type d -path "*/fuzz/corpus/${target#vx_fuzz_}" -print)
  echo "-- $target (${seconds} s)"
  if ! "$binary" -max_total_time="$seconds" -max_len=65536 -timeout=10 -artifact_prefix="$findings/" \
      "$corpus" "${seeds[@]}" > "$findings/last-run.log" 2>&1; then
    failed=1
    tail -n 40 "$findings/last-run.log"
  else
    tail -n 1 "$findings/last-run.log"
  fi
done
exit "$failed"
