#pragma once
// File-system steps shared by the configuration reader and the key files,
// with operating-system errors in the text form the user sees:
// "{strerror} (os error {errno})".

#include <filesystem>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/fs.hpp"
#include "tessaril/result.hpp"

namespace tessaril_node::detail {

// The steps themselves live in platform/fs, shared with the gossip network's
// identity key; the node's readers below add what only its text files need.
using tessaril::fs::create_dir_all;
using tessaril::fs::has_metadata;
using tessaril::fs::IoError;
using tessaril::fs::os_error;
using tessaril::fs::wipe;
using tessaril::fs::write_new_file_atomically;

/// The whole file as text; ill-formed UTF-8 gives
/// "stream did not contain valid UTF-8".
[[nodiscard]] tessaril::Result<std::string, IoError> read_text_file(const std::filesystem::path& path);

/// The most a key file is read: far above any key's text with its white
/// space and prefixes, and small enough that a key path pointing at a device
/// or a huge file costs nothing.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

/// A key file's text: at most MAX_KEY_FILE_BYTES (a longer file fails with
/// "key file is larger than 4096 bytes"), as UTF-8. When the file is
/// readable by its group or by others, a warning naming it is logged: the
/// key should be its owner's alone.
[[nodiscard]] tessaril::Result<std::string, IoError> read_key_file(const std::filesystem::path& path);

}  // namespace tessaril_node::detail
