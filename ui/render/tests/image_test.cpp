/*
 * Tests the image and error helpers: error-value text and errno mapping, lossless PNG round trips
 * of premultiplied BGRA, decoding of other PNG colour types and of JPEG into premultiplied BGRA,
 * and refusal of data that is not a picture. It also covers the area-averaging scaler, write_png's
 * file error codes, and cairo surfaces that draw straight into an Image's pixels. Helpers build
 * images from literal BGRA bytes, make per-test temporary folders and encode JPEGs with libjpeg.
 */
#include "ui/render/image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace vx::ui {
namespace {

// Views the string's bytes as unsigned without copying, so the string must outlive the span.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each pixel takes four values in B, G, R, A order. The caller must give exactly width × height ×
// 4 of them, since nothing here checks.
Image make_image(int width, int height, std::initializer_list<std::uint8_t> bgra) {
  Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(bgra);
  return image;
}

// The folder name includes the process id and test name, and any earlier copy is removed first, so
// leftovers from a past run cannot affect the test.
std::filesystem::path temp_folder() {
  auto dir = std::filesystem::temp_directory_path() / ("vx_render_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(ErrorValues, TextAndErrnoMapping) {
  EXPECT_EQ(hresult_text(k_path_not_found), "80070003");
  EXPECT_EQ(hresult_text(k_resource_data_not_found), "80070714");
  EXPECT_EQ(hresult_text(0x8007000E), "8007000E");
  struct Case {
    int errno_value;
    HResult expected;
  };
  // EPROTO has no mapping of its own here and checks the fallback to k_fail.
  for (const Case& c : {Case{ENOENT, k_file_not_found}, Case{ENOTDIR, k_path_not_found}, Case{EACCES, k_access_denied},
                        Case{EROFS, k_access_denied}, Case{ENOSPC, k_disk_full}, Case{EDQUOT, k_disk_full},
                        Case{ENOMEM, k_out_of_memory}, Case{EPROTO, k_fail}}) {
    EXPECT_EQ(hresult_from_errno(c.errno_value), c.expected) << c.errno_value;
  }
  EXPECT_TRUE(failed(k_fail));
  EXPECT_FALSE(failed(k_ok));
}

TEST(Png, PremultipliedPixelsSurviveEncodingAndDecoding) {
  // Opaque, half-transparent (every premultiplied value up to the alpha is valid) and fully transparent pixels.
  const Image image = make_image(4, 2,
                                 {
                                     10,  200, 255, 255, 0, 0,   0,   255, 1, 2, 3, 255, 255, 255, 255, 255,  //
                                     128, 64,  1,   128, 0, 127, 128, 128, 0, 0, 0, 0,   3,   3,   3,   128,  //
                                 });
  std::string bytes;
  ASSERT_EQ(encode_png(image, bytes), k_ok);
  // Bytes 1 to 3 of the PNG signature spell "PNG".
  ASSERT_EQ(bytes.substr(1, 3), "PNG");
  Image decoded;
  ASSERT_EQ(decode_image(as_bytes(bytes), decoded), k_ok);
  EXPECT_EQ(decoded.width, 4);
  EXPECT_EQ(decoded.height, 2);
  EXPECT_EQ(decoded.pixels, image.pixels);

  std::string again;
  ASSERT_EQ(encode_png(image, again), k_ok);
  // Encoding the same image twice must give identical bytes.
  EXPECT_EQ(again, bytes);
}

// At alpha 128, every channel value from 0 to 128 is valid premultiplied. The three channels cover
// that range rising, falling and at half steps.
TEST(Png, EveryValidPremultipliedValueAtHalfAlphaRoundTrips) {
  Image image;
  ASSERT_EQ(allocate_image(129, 1, image), k_ok);
  for (int x = 0; x <= 128; ++x) {
    std::uint8_t* p = image.row(0) + x * 4;
    p[0] = static_cast<std::uint8_t>(x);
    p[1] = static_cast<std::uint8_t>(128 - x);
    p[2] = static_cast<std::uint8_t>(x / 2);
    p[3] = 128;
  }
  std::string bytes;
  ASSERT_EQ(encode_png(image, bytes), k_ok);
  Image decoded;
  ASSERT_EQ(decode_image(as_bytes(bytes), decoded), k_ok);
  EXPECT_EQ(decoded.pixels, image.pixels);
}

// Other colour types, written with libpng's simplified writer: grey, grey with alpha, RGB.
TEST(Png, OtherColourTypesBecomePremultipliedBgra) {
  struct Case {
    const char* name;
    png_uint_32 format;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> bgra;
  };
  const Case cases[] = {
      {"grey", PNG_FORMAT_GRAY, {0, 77, 255}, {0, 0, 0, 255, 77, 77, 77, 255, 255, 255, 255, 255}},
      {"grey+alpha", PNG_FORMAT_GA, {200, 255, 200, 128, 200, 0}, {200, 200, 200, 255, 100, 100, 100, 128, 0, 0, 0, 0}},
      {"rgb", PNG_FORMAT_RGB, {255, 0, 0, 0, 255, 0, 1, 2, 3}, {0, 0, 255, 255, 0, 255, 0, 255, 3, 2, 1, 255}},
  };
  for (const Case& c : cases) {
    png_image desc{};
    desc.version = PNG_IMAGE_VERSION;
    desc.width = 3;
    desc.height = 1;
    desc.format = c.format;
    png_alloc_size_t size = 0;
    // A null buffer makes the first call report only the size needed. The second call writes into
    // a buffer of that size.
    ASSERT_NE(png_image_write_to_memory(&desc, nullptr, &size, 0, c.in.data(), 0, nullptr), 0) << c.name;
    std::string bytes(size, '\0');
    ASSERT_NE(png_image_write_to_memory(&desc, bytes.data(), &size, 0, c.in.data(), 0, nullptr), 0) << c.name;
    bytes.resize(size);
    Image decoded;
    ASSERT_EQ(decode_image(as_bytes(bytes), decoded), k_ok) << c.name;
    EXPECT_EQ(decoded.pixels, c.bgra) << c.name;
  }
}

// Encodes interleaved, row-major samples at quality 100, as grey for one component and RGB
// otherwise.
std::string encode_jpeg(int width, int height, int components, const std::vector<std::uint8_t>& samples) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg takes a non-const row pointer. The row starts at next_scanline × width × components.
    auto* row = const_cast<JSAMPLE*>(samples.data() + info.next_scanline * width * components);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&info);
  // The memory destination's buffer is released with free once its bytes have been copied out.
  std::free(out);
  return bytes;
}

TEST(Jpeg, DecodesOpaqueBgra) {
  struct Case {
    int components;
    std::vector<std::uint8_t> sample;  // one pixel, repeated over 16 × 16
    std::array<int, 3> bgr;
  };
  // RGB 250, 100, 20 is expected back in BGR order. The tolerance of 2 below allows for JPEG loss
  // even at quality 100.
  for (const Case& c : {Case{3, {250, 100, 20}, {20, 100, 250}}, Case{1, {77}, {77, 77, 77}}}) {
    std::vector<std::uint8_t> samples;
    for (int i = 0; i < 256; ++i) samples.insert(samples.end(), c.sample.begin(), c.sample.end());
    Image decoded;
    ASSERT_EQ(decode_image(as_bytes(encode_jpeg(16, 16, c.components, samples)), decoded), k_ok);
    ASSERT_EQ(decoded.width, 16);
    ASSERT_EQ(decoded.height, 16);
    for (std::size_t i = 0; i < decoded.pixels.size(); i += 4) {
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(decoded.pixels[i + k], c.bgr[k], 2) << i;
      ASSERT_EQ(decoded.pixels[i + 3], 255);
    }
  }
}

TEST(Decode, RefusesWhatIsNotAPicture) {
  const Image image = make_image(1, 1, {1, 2, 3, 255});
  std::string png;
  ASSERT_EQ(encode_png(image, png), k_ok);
  const std::string jpeg = encode_jpeg(8, 8, 1, std::vector<std::uint8_t>(64, 9));
  Image out = make_image(1, 1, {9, 9, 9, 9});
  // Empty input, another format's signature, and half or very short pieces of a valid PNG and a
  // valid JPEG must all be refused.
  for (const std::string& bytes : {std::string(), std::string("GIF89a"), png.substr(0, png.size() / 2),
                                   png.substr(0, 20), jpeg.substr(0, jpeg.size() / 2), jpeg.substr(0, 4)}) {
    EXPECT_EQ(decode_image(as_bytes(bytes), out), k_invalid_data) << bytes.size();
  }
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{9, 9, 9, 9}));  // untouched on failure
}

TEST(Scale, AreaAveragesExactly) {
  struct Case {
    const char* name;
    Image source;
    int width;
    int height;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      // 2:1 — the mean of each pair, halves rounded up.
      {"2:1",
       make_image(4, 1, {0, 10, 1, 255, 100, 20, 2, 255, 7, 8, 9, 10, 9, 8, 7, 6}),
       2,
       1,
       {50, 15, 2, 255, 8, 8, 8, 8}},
      // 3:2 — output pixel 0 covers source 0 whole and half of 1: (2a + b) / 3; pixel 1: (b + 2c) / 3.
      {"3:2",
       make_image(3, 1, {0, 0, 0, 0, 90, 90, 90, 90, 255, 255, 255, 255}),
       2,
       1,
       {30, 30, 30, 30, 200, 200, 200, 200}},
      // 3×3 to 2×2: the centre pixel gives a quarter of its area to each output pixel: 255 ÷ 9 = 28.3.
      {"3x3:2x2", make_image(3, 3, {0, 0, 0, 0, 0,   0,   0,   0,   0, 0, 0, 0,  //
                                    0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0,  //
                                    0, 0, 0, 0, 0,   0,   0,   0,   0, 0, 0, 0}),
       2, 2, std::vector<std::uint8_t>(16, 28)},
      // 2×2 to 1×1: all four, both axes.
      {"2x2:1x1",
       make_image(2, 2, {0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255}),
       1,
       1,
       {64, 64, 64, 255}},
  };
  // For 2×2 to 1×1, each colour channel has one 255 among four pixels: 63.75, rounded to 64.
  for (const Case& c : cases) {
    Image out;
    ASSERT_EQ(scale_image(c.source, c.width, c.height, out), k_ok) << c.name;
    EXPECT_EQ(out.width, c.width) << c.name;
    EXPECT_EQ(out.height, c.height) << c.name;
    EXPECT_EQ(out.pixels, c.expected) << c.name;
  }
}

TEST(Scale, SameSizeIsAnExactCopyAndShrinkingIsDeterministic) {
  // A fixed seed makes the random picture the same on every run.
  std::mt19937 random(7);
  Image image;
  ASSERT_EQ(allocate_image(97, 41, image), k_ok);
  for (auto& v : image.pixels) v = static_cast<std::uint8_t>(random());
  Image copy;
  ASSERT_EQ(scale_image(image, 97, 41, copy), k_ok);
  EXPECT_EQ(copy.pixels, image.pixels);

  Image a;
  Image b;
  ASSERT_EQ(scale_image(image, 60, 29, a), k_ok);
  ASSERT_EQ(scale_image(image, 60, 29, b), k_ok);
  EXPECT_EQ(a.pixels, b.pixels);
  // 60 × 29 pixels at four bytes each is 6960 bytes.
  EXPECT_EQ(a.pixels.size(), std::size_t{60 * 29 * 4});
  Image none;
  // A zero target width is refused rather than giving an empty image.
  EXPECT_EQ(scale_image(image, 0, 10, none), k_invalid_data);
}

TEST(WritePng, WritesTheEncodedBytesAndReportsFileErrors) {
  const auto dir = temp_folder();
  const Image image = make_image(2, 1, {1, 2, 3, 255, 0, 0, 0, 0});
  std::string expected;
  ASSERT_EQ(encode_png(image, expected), k_ok);

  ASSERT_EQ(write_png(image, dir / "shot.png"), k_ok);
  std::ifstream in(dir / "shot.png", std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  EXPECT_EQ(read.str(), expected);

  // A missing parent folder is reported and is not created.
  EXPECT_EQ(write_png(image, dir / "missing" / "shot.png"), k_path_not_found);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  std::ofstream(dir / "file").put('x');
  EXPECT_EQ(write_png(image, dir / "file" / "shot.png"), k_path_not_found);  // a file where a folder should be
  EXPECT_EQ(write_png(image, dir), k_access_denied);                         // a folder where the file should be
  EXPECT_EQ(write_png(Image{}, dir / "empty.png"), k_invalid_data);
  std::filesystem::remove_all(dir);
}

TEST(Surface, CairoDrawsIntoTheImagePixels) {
  Image image;
  ASSERT_EQ(allocate_image(4, 2, image), k_ok);
  // The surface draws into image.pixels itself, so the flush below is needed before those bytes
  // are read.
  SurfacePtr surface = image_surface(image);
  ASSERT_EQ(cairo_surface_status(surface.get()), CAIRO_STATUS_SUCCESS);
  ContextPtr cr(cairo_create(surface.get()));
  cairo_set_source_rgba(cr.get(), 1.0, 0.0, 0.0, 0.5);
  cairo_rectangle(cr.get(), 1, 1, 1, 1);
  cairo_fill(cr.get());
  cairo_surface_flush(surface.get());
  const std::uint8_t* p = image.row(1) + 4;
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0);
  // Red at alpha 0.5: 0.5 × 255 = 127.5, stored as 128 in both red and alpha.
  EXPECT_EQ(p[2], 128);  // premultiplied red
  EXPECT_EQ(p[3], 128);
  // Byte 7 is the alpha of pixel 1 in row 0, outside the filled square, so it must stay 0.
  EXPECT_EQ(image.row(0)[7], 0);
}

}  // namespace
}  // namespace vx::ui
