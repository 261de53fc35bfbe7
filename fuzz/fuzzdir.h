// A directory of the fuzz target's own under the temporary directory, made
// at first use and removed when the run ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

inline const std::string& FuzzDir(const char* name) {
    static const std::string dir = [name] {
        std::string d = (std::filesystem::temp_directory_path() /
                         (std::string(name) + "." + std::to_string(getpid())))
                            .string();
        std::filesystem::create_directories(d);
        return d;
    }();
    static const int removed = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    (void)removed;
    return dir;
}
