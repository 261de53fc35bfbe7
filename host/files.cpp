// Plugin file discovery in one directory; main thread, during loading.
#include "host/files.h"

#include "os/files.h"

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
    struct CFound {
        const std::string& ext;
        std::vector<fs::path>& others;
        std::vector<fs::path>& marked;
    } found{ext, others, marked};
    // A walk that ends early keeps what was found so far.
    ox::ForEachRegularFile(
        dir,
        [](const fs::path& path, void* context) {
            CFound& f = *static_cast<CFound*>(context);
            const std::string name = path.filename().string();
            if (Extension(name) != f.ext)
                return;
            const bool isMarked = name.find("rURAza") != std::string::npos;
            (isMarked ? f.marked : f.others).push_back(path);
        },
        &found);
}

} // namespace ox
