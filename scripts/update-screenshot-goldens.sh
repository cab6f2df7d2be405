#!/usr/bin/env bash
# Rewrites the screenshot goldens in ui/scene/testdata from the current build, after an intended change of the
# window's picture. Look at every changed picture (git diff --stat, an image viewer) before committing them.
#   scripts/update-screenshot-goldens.sh [build folder, default build/dev]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DVX_WARNINGS_AS_ERRORS=ON >/dev/null
fi
cmake --build "$build" -j2 --target VexaDownloader vx_screenshot_cli_test
VX_UPDATE_GOLDENS=1 "$build/app/vx_screenshot_cli_test" --gtest_filter='*ScreenshotGoldenTest*'
git -C "$root" status --short -- ui/scene/testdata
