// Plugin file discovery in one directory; main thread, during loading.
#include "host/files.h"

#include <system_error>

namespace fs = std::filesystem;

namespace {

// From the last dot of the file name on; a name that starts with its only
// dot (".so") has that whole name as its extension.
std::string Extension(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

} // namespace

namespace ox {

void GetFiles(const fs::path& dir, const std::string& ext, std::vector<fs::path>& others,
              std::vector<fs::path>& marked) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(dir, ec)) || ec)
        return;
    fs::directory_iterator it(dir, ec);
    // An entry that cannot be examined is skipped; failing to open or to
    // advance ends the walk and keeps what was found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        const bool isMarked = name.find("rURAza") != std::string::npos;
        std::error_code entryError;
        if (!fs::is_regular_file(fs::status(path, entryError)) || entryError)
            continue;
        if (Extension(name) != ext)
            continue;
        (isMarked ? marked : others).push_back(path);
    }
}

} // namespace ox
