// Prints a launcher or release file in readable form, for support: a pointer, a pointer state file, a manifest
// object, an installed record or a plan file, told apart by their content.
#pragma once

#include <cstdio>
#include <filesystem>

namespace vx::publish {

// Returns an exit code (commands.h): 0 when the file was recognised and read.
int describe_file(const std::filesystem::path& path, std::FILE* out, std::FILE* err);

}  // namespace vx::publish
