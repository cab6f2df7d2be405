// vx-publish: makes and checks releases for the launcher.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tools/publish/commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vx::publish::run_command(args, stdout, stderr, std::time(nullptr));
}
