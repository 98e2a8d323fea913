#pragma once
// The shell's names for the UTF-8 helpers of platform/base and the lossy
// display of paths of platform/fs.

#include "tessaril/fs/fs.hpp"
#include "tessaril/utf8.hpp"

namespace tessaril_node::detail {

using tessaril::is_utf8;
using tessaril::trim_unicode;
using tessaril::utf8_lossy;
using tessaril::fs::display_path;

}  // namespace tessaril_node::detail
