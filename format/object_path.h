// The object path rule: which relative paths may be requested from a download server. Every path the launcher
// asks a server for (the channel pointer, manifests, blobs) passes it; anything else is refused before a URL is
// formed. A pure function; any thread.
#pragma once

#include <string_view>

namespace vx::format {

// True when `path` is 1 to 512 characters long, neither starts nor ends with '/', uses only a-z, A-Z, 0-9, '-',
// '.', '_' and '/', and has no empty, "." or ".." segment. Such a path appended to a base URL that ends in '/'
// names an object below that base and nothing else.
[[nodiscard]] bool is_valid_object_path(std::string_view path);

}  // namespace vx::format
