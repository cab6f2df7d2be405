#!/usr/bin/env bash
# Installs what is missing, builds the launcher (release configuration) and runs it with the given arguments
# (--help when none are given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target VexaDownloader -j"$(nproc)" >/dev/null
if [ $# -eq 0 ]; then set -- --help; fi
exec "$build/app/VexaDownloader" "$@"
