// Takes the install lock of the folder named by its argument, prints "locked" and then holds the lock until it is
// killed: the other side of the test that a killed holder lets go of the folder at once.
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/store/install_lock.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vx::core::store::VerifiedFolders folders;
  auto lock = vx::core::store::acquire_install_lock(vx::platform::local_file_system(), folders, argv[1],
                                                    vx::platform::system_clock(), 0);
  if (!lock.ok()) {
    std::fprintf(stderr, "%s\n", lock.failure().text().c_str());
    return 3;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 4;
}
