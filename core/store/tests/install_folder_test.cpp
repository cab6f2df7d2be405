#include "core/store/install_folder.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

using vx::testing::TempDir;

std::string code_of(const std::filesystem::path& folder) {
  const std::optional<EngineError> refusal = check_folder_choice(folder);
  return refusal ? refusal->code : "";
}

TEST(InstallFolder, PlainFolderPath) {
  EXPECT_EQ(plain_folder_path("/games/./vx/../Vexaworks/"), std::filesystem::path("/games/Vexaworks"));
  EXPECT_EQ(plain_folder_path("/games//vx///"), std::filesystem::path("/games/vx"));
  EXPECT_EQ(plain_folder_path("/"), std::filesystem::path("/"));
  EXPECT_EQ(plain_folder_path("rel/x"), std::filesystem::current_path() / "rel/x");
  EXPECT_TRUE(same_folder("/Games/VX/", "/games/vx"));
  EXPECT_FALSE(same_folder("/games/vx", "/games/vx2"));
}

TEST(InstallFolder, InstallMarkersLiveInTheWorkingFolder) {
  TempDir dir;
  vx::testing::write_text_file(dir / "installed.json", "{}");
  EXPECT_FALSE(has_install(dir.path()));
  vx::testing::write_text_file(dir / ".vxupdate/journal.bin", "");
  EXPECT_FALSE(has_install(dir.path()));
  EXPECT_TRUE(has_install_or_progress(dir.path()));
  vx::testing::write_text_file(dir / ".vxupdate/installed.json", "{}");
  EXPECT_TRUE(has_install(dir.path()));
}

TEST(InstallFolder, FolderChoice) {
  TempDir dir;
  vx::testing::write_text_file(dir / "file", "x");
  const std::size_t base = dir.path().string().size() + 1;
  const std::string filler_120 = std::string(120 - base, 'a');
  const std::string filler_121 = std::string(121 - base, 'a');
  struct Case {
    std::filesystem::path folder;
    const char* code;
    const char* why;
  };
  const Case cases[] = {
      {dir.path(), "", "an existing writable folder"},
      {dir / "new/deeper/Vexaworks", "", "missing folders below a writable one"},
      {dir / filler_120, "", "120 characters"},
      {dir / filler_121, "VX-FILE-004", "121 characters"},
      {dir / "file", "VX-FILE-003", "a file where the folder should be"},
      {dir / "file/sub", "VX-FILE-003", "below a file"},
      {"/usr/games/Vexaworks", "VX-FILE-003", "a system folder"},
      {"/etc", "VX-FILE-003", "a system folder itself"},
      {"/proc/vexaworks", "VX-FILE-003", "a pseudo file system"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(c.folder), c.code) << c.why;
  }
  // The probes left nothing behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  const std::optional<EngineError> refusal = check_folder_choice(dir / filler_121);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message, "The install folder path is too long. Choose a folder with a shorter path.");
  EXPECT_FALSE(refusal->retryable);
}

}  // namespace
}  // namespace vx::core::store
