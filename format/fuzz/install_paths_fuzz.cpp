// Feeds arbitrary bytes to the install-path rules. The input is split at '\n' into candidate paths. Whatever the
// input: a refused path fails with "VX-UPD-004" and a detail; an accepted path joined under a root stays strictly
// below that root; the collision found (if any) is the one a plain pairwise comparison of the folded forms finds
// first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/install_paths.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// `folder` + '/' begins `path`: a file named like one of the other path's folders.
bool names_folder_of(const std::u16string& folder, const std::u16string& path) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == u'/';
}

std::optional<std::pair<std::size_t, std::size_t>> pairwise_collision(const std::vector<std::string_view>& paths) {
  std::vector<std::u16string> folded;
  for (const std::string_view path : paths) folded.push_back(vx::format::fold_case(path));
  for (std::size_t j = 0; j < folded.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      if (folded[i] == folded[j] || names_folder_of(folded[i], folded[j]) || names_folder_of(folded[j], folded[i])) {
        return std::pair{i, j};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> all;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    all.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  static const std::string k_root = "/games/vx";
  std::vector<std::string_view> accepted;
  for (const std::string_view path : all) {
    const vx::format::Result<void> checked = vx::format::check_relative_path(path);
    const vx::format::Result<std::filesystem::path> joined = vx::format::join_install_path(k_root + "/./", path);
    if (!checked.ok()) {
      check(checked.failure().code == "VX-UPD-004" && !checked.failure().detail.empty());
      check(!joined.ok() && joined.failure() == checked.failure());
      continue;
    }
    accepted.push_back(path);
    check(joined.ok());
    const std::string& text = joined->native();
    check(vx::format::is_below(k_root, text));
    check(text == k_root + "/" + std::string(path));
    check(joined->lexically_normal().native() == text);
  }

  for (const std::vector<std::string_view>* list : {&all, &accepted}) {
    const auto found = vx::format::find_collision(*list);
    if (found) check(found->first < found->second && found->second < list->size());
    // The earlier index may differ from the pairwise one when several earlier paths collide; the later one not.
    if (list->size() <= 64) {
      const auto expected = pairwise_collision(*list);
      check(found.has_value() == expected.has_value());
      if (found) check(found->second == expected->second);
    }
  }
  return 0;
}
