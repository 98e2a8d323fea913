#pragma once
// The shell's names for the file-system steps of platform/fs.

#include "tessaril/fs/fs.hpp"
#include "tessaril/node/commands.hpp"

namespace tessaril_node::detail {

using tessaril::fs::create_dir_all;
using tessaril::fs::display_path;
using tessaril::fs::has_metadata;
using tessaril::fs::IoError;
using tessaril::fs::MAX_KEY_FILE_BYTES;
using tessaril::fs::os_error;
using tessaril::fs::read_text_file;
using tessaril::fs::wipe;
using tessaril::fs::write_new_file_atomically;

/// A key file of the shell: warnings about its mode go under the shell's target.
[[nodiscard]] inline tessaril::Result<std::string, IoError> read_key_file(const std::filesystem::path& path) {
    return tessaril::fs::read_key_file(path, LOG_TARGET);
}

}  // namespace tessaril_node::detail
