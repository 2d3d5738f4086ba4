#pragma once
// Atomic writes of files that only their owner may read (the secrets file).
#include <filesystem>
#include <string_view>

namespace qb {

// As atomic_write_file, with the file's permission bits 600 from its creation on, whatever the
// replaced file had.
void atomic_write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qb
