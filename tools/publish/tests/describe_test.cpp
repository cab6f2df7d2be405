// inspect: files told apart by their content, and what that costs in memory for hostile input.
#include "tools/publish/describe.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "testing/temp_dir.h"
#include "tools/publish/commands.h"

// Every allocation through operator new is counted, so that a test can bound the memory a call takes.
namespace {

std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};

// Adds the block's usable size, which malloc may round above the requested size, to the live
// total, then raises the peak to match. A null block is passed through uncounted.
void* counted(void* block) {
  if (block == nullptr) {
    return nullptr;
  }
  const std::size_t live = g_live_bytes += malloc_usable_size(block);
  std::size_t peak = g_peak_bytes.load();
  // compare_exchange_weak reloads `peak` when it fails, so the loop ends once the stored peak is
  // at least `live`, even with other threads raising it.
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return block;
}

// Subtracts the same malloc_usable_size that counted() added, so live bytes return to their
// earlier value once every block is freed.
void uncounted_free(void* block) {
  if (block != nullptr) {
    g_live_bytes -= malloc_usable_size(block);
    std::free(block);
  }
}

}  // namespace

void* operator new(std::size_t size) {
  // Asking malloc for at least one byte makes a zero-size new still return a distinct non-null
  // block, as operator new must.
  if (void* block = counted(std::malloc(std::max<std::size_t>(size, 1)))) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every delete form, sized or nothrow, goes through uncounted_free, which measures the block
// itself and ignores the size argument.
void operator delete(void* block) noexcept { uncounted_free(block); }
void operator delete[](void* block) noexcept { uncounted_free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { uncounted_free(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { uncounted_free(block); }
void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept { uncounted_free(block); }
void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept { uncounted_free(block); }

namespace vx::publish {
namespace {

struct Described {
  int exit_code;
  std::string out;
  std::string err;
  // Only allocations made through the replaced operator new are counted.
  std::size_t peak_bytes;  // above what was live when describe_file began
};

// The tmpfile is read from its start and then closed, so each stream can be read only once.
std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
    text.append(buffer, n);
  }
  std::fclose(file);
  return text;
}

Described describe(const std::string& bytes) {
  const vx::testing::TempDir dir;
  const std::filesystem::path path = dir / "file";
  vx::testing::write_text_file(path, bytes);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // The peak is reset to the live total just before the call, so peak_bytes measures what
  // describe_file alone added, not the file text or the temporary folder.
  const std::size_t base = g_live_bytes.load();
  g_peak_bytes = base;
  const int exit_code = describe_file(path, out, err);
  const std::size_t peak = g_peak_bytes.load() - base;
  return {exit_code, contents(out), contents(err), peak};
}

// 20,000,000 bytes, large enough that memory growing faster than the input would break the 4x
// bound below.
constexpr std::size_t k_hostile_bytes = 20'000'000;

// `open`, then `unit` repeated to about k_hostile_bytes, then `close`.
std::string repeated(const std::string& open, const std::string& unit, const std::string& close) {
  std::string text = open;
  // A unit is added only if it and the close still fit. For example, with no open or close and the
  // 5-byte unit {"a": there are 4,000,000 units, exactly 20,000,000 bytes.
  while (text.size() + unit.size() + close.size() <= k_hostile_bytes) {
    text += unit;
  }
  return text + close;
}

const std::string k_not_recognised = "is not a pointer, manifest, installed record or plan file";

TEST(DescribeFile, HostileJsonCostsLittleMoreThanTheFile) {
  const struct {
    const char* comment;
    std::string bytes;
    int exit_code;
    std::string message;  // in the error output, or in the output when the exit code is 0
  } cases[] = {
      {"open arrays", std::string(k_hostile_bytes, '['), k_exit_failed, k_not_recognised},
      {"open objects", repeated("", "{\"a\":", ""), k_exit_failed, k_not_recognised},
      {"nested as deep as allowed, repeated", repeated("{\"z\":[", "[[[[[[[[[[[[[[]]]]]]]]]]]]]],", "0]}"),
       k_exit_failed, k_not_recognised},
      {"empty objects in an object", repeated("{\"z\":[", "{},", "0]}"), k_exit_failed, k_not_recognised},
      {"a pointer's names and empty objects", repeated(R"({"kid":1,"payload":"","sig":"","z":[)", "{},", "0]}"),
       k_exit_failed, "VX-UPD-001: Pointer: it is too large."},
      {"a pointer state's names and empty objects", repeated(R"({"min_seq":1,"pointer":"","z":[)", "{},", "0]}"),
       k_exit_ok, "pointer state\nmin_seq: 0\n"},
      {"one long string", repeated("{\"z\":\"", "a", "\"}"), k_exit_failed, k_not_recognised},
  };
  for (const auto& c : cases) {
    const Described d = describe(c.bytes);
    EXPECT_EQ(d.exit_code, c.exit_code) << c.comment;
    EXPECT_NE((c.exit_code == k_exit_ok ? d.out : d.err).find(c.message), std::string::npos)
        << c.comment << ": " << d.out << d.err;
    // The file itself, and the parser's record of the characters it read since its last string or number.
    EXPECT_LT(d.peak_bytes, 4 * k_hostile_bytes) << c.comment;
  }
}

// The file kind is chosen by the names of top-level members, whatever their order and whatever
// other members are there. Each case below is judged by the message it produces.
TEST(DescribeFile, JsonFilesAreToldApartByTheirMemberNames) {
  const struct {
    const char* comment;
    std::string bytes;
    int exit_code;
    std::string message;
  } cases[] = {
      {"a pointer", R"({"kid":1,"payload":"!","sig":""})", k_exit_failed, "the payload is not base64"},
      {"a pointer's names in any order, with more", R"({"sig":"","x":[1],"payload":"!","kid":1})", k_exit_failed,
       "the payload is not base64"},
      {"a pointer state", R"({"format":1,"min_seq":5,"pointer":""})", k_exit_ok, "pointer state\nmin_seq: 5\n"},
      {"an installed record", R"({"files":[],"manifest":{}})", k_exit_failed, "installed.json"},
      {"names below the top level", R"({"a":{"kid":1,"payload":"","sig":""}})", k_exit_failed, k_not_recognised},
      {"not an object", R"([{"kid":1,"payload":"","sig":""}])", k_exit_failed, k_not_recognised},
      {"not JSON", R"({"kid":1,"payload":"","sig":"")", k_exit_failed, k_not_recognised},
      {"nested 17 deep", "{\"kid\":1,\"payload\":\"\",\"sig\":" + std::string(16, '[') + std::string(16, ']') + "}",
       k_exit_failed, k_not_recognised},
      {"nested 16 deep", "{\"kid\":1,\"payload\":\"!\",\"sig\":" + std::string(15, '[') + std::string(15, ']') + "}",
       k_exit_failed, "the payload is not base64"},
  };
  for (const auto& c : cases) {
    const Described d = describe(c.bytes);
    EXPECT_EQ(d.exit_code, c.exit_code) << c.comment;
    EXPECT_NE((c.exit_code == k_exit_ok ? d.out : d.err).find(c.message), std::string::npos)
        << c.comment << ": " << d.out << d.err;
  }
}

}  // namespace
}  // namespace vx::publish
