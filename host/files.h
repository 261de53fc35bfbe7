// Plugin file discovery in one directory; main thread, during loading.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ox {

// Appends the plugin files of dir (regular files after following links,
// extension exactly ext) to others, or to marked when the file name contains
// "rURAza". Never clears the lists; a directory that is missing or cannot be
// read adds nothing.
void GetFiles(const std::filesystem::path& dir, const std::string& ext,
              std::vector<std::filesystem::path>& others,
              std::vector<std::filesystem::path>& marked);

} // namespace ox
