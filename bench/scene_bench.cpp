// One frame of the launcher window at scale 2 (2080 x 1008 pixels): the scene buffer copied 1:1, the title-bar
// icons, the caption, the logo, the server line and the live content from cached layouts. The goal is under 8 ms
// per frame in a release build. The composition of the scene (once per scale) is timed beside it for reference.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ui/scene/renderer.h"

namespace {

using namespace vx::ui;

RendererSources bench_sources() {
  std::ifstream in(VX_BENCH_BACKGROUND, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Image background;
  if (decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, background) != k_ok) {
    std::abort();
  }
  RendererSources sources;
  sources.background = std::move(background);
  return sources;
}

ViewModel downloading_view() {
  ViewModel view;
  view.status_text = "Downloading Part 4 of 15";
  view.detail_1 = "23.4%";
  view.detail_2 = "4.23 GB of 18.1 GB \u00B7 4.2 MB/s \u00B7 58 min left";
  view.progress = 0.234F;
  view.button_label = "PAUSE";
  view.action = ButtonAction::pause;
  view.show_repair = true;
  return view;
}

void paint_frames(benchmark::State& state, bool emulate_black) {
  Renderer renderer(bench_sources());
  if (renderer.init_resources(emulate_black) != k_ok || renderer.set_scale(2.0, false) != k_ok) std::abort();
  Image target;
  if (allocate_image(scene_width(2.0), scene_height(2.0), target) != k_ok) std::abort();
  const ViewModel view = downloading_view();
  PaintState paint;
  paint.button_color = colour_from_rgb(k_button_hovered_rgb);
  paint.close_level = 0.5F;
  int frame = 0;
  for (auto _ : state) {
    // The progress animation moves the bar every frame; the texts stay.
    paint.progress = 0.2F + 0.0001F * static_cast<float>(frame++ % 1000);
    if (renderer.paint(target, view, paint) != k_ok) std::abort();
    benchmark::DoNotOptimize(target.pixels.data());
  }
}

void BM_PaintFrameScale2(benchmark::State& state) { paint_frames(state, false); }
BENCHMARK(BM_PaintFrameScale2)->Unit(benchmark::kMillisecond);

void BM_PaintFrameScale2OutlinedLogo(benchmark::State& state) { paint_frames(state, true); }
BENCHMARK(BM_PaintFrameScale2OutlinedLogo)->Unit(benchmark::kMillisecond);

void BM_ComposeSceneScale2(benchmark::State& state) {
  Renderer renderer(bench_sources());
  if (renderer.init_resources(false) != k_ok) std::abort();
  for (auto _ : state) {
    if (renderer.composeScene(2.0, false) != k_ok) std::abort();
  }
}
BENCHMARK(BM_ComposeSceneScale2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
