// The file I/O the core does itself; main thread and scheduler thread.
#include "os/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ox {

bool ReadSmallFile(const char* path, size_t max, std::string& text) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > max) {
        close(fd);
        return false;
    }
    // The size may grow after the look: the read stops past the bound.
    text.clear();
    char buffer[4096];
    ssize_t got;
    while (text.size() <= max && (got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text.size() <= max;
}

FILE* OpenForRewrite(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "w");
    if (file == nullptr)
        close(fd);
    return file;
}

int CreateExclusive(const std::string& path, mode_t mode, const std::string& text) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    if (fchmod(fd, mode) != 0 ||
        write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        const int error = errno;
        unlink(path.c_str());
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

ssize_t ReadStart(int fd, char* buffer, size_t length) { return pread(fd, buffer, length, 0); }

ssize_t ReadStart(const std::string& path, char* buffer, size_t length) {
    // Nor does a FIFO put in its place stall the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    const ssize_t got = ReadStart(fd, buffer, length);
    close(fd);
    return got;
}

bool Overwrite(int fd, const std::string& text) {
    // Written over the old text before the file is cut to length, so that a
    // reader never finds it empty.
    if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return false;
    // Should the cut fail, a longer text's tail stays behind; callers end
    // their text so that readers stop before it.
    const int cut = ftruncate(fd, static_cast<off_t>(text.size()));
    static_cast<void>(cut);
    return true;
}

void ForEachRegularFile(const fs::path& dir, void (*visit)(const fs::path& path, void* context),
                        void* context) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(dir, ec)) || ec)
        return;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code entryError;
        if (!fs::is_regular_file(fs::status(path, entryError)) || entryError)
            continue;
        visit(path, context);
    }
}

} // namespace ox
