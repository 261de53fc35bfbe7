// The file I/O the core does itself: the settings document, the
// single-instance file and the plugin directory. Each call opens, reads or
// writes without blocking on a FIFO where its caller needs that, and
// reports failure rather than throwing. Main thread and scheduler thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace ox {

// The whole of a regular file of at most max bytes, opened without blocking
// (a FIFO in its place cannot stall the open); false for anything else.
bool ReadSmallFile(const char* path, size_t max, std::string& text);

// The file cut to nothing and opened for writing as fopen "w" does, but
// without waiting for the reader of a FIFO; null on failure.
FILE* OpenForRewrite(const char* path);

// A new file of mode that only this call made (no link followed), holding
// text; -1 with errno set when it exists or cannot be written whole, and
// then no file of this call is left.
int CreateExclusive(const std::string& path, mode_t mode, const std::string& text);
// Up to length bytes from the start of an open file, or of the regular file
// at path (no link followed, no wait on a FIFO); the count read, or -1.
ssize_t ReadStart(int fd, char* buffer, size_t length);
ssize_t ReadStart(const std::string& path, char* buffer, size_t length);
// text written over the start of an open file, which is then cut to its
// length; false when the text could not be written whole.
bool Overwrite(int fd, const std::string& text);

// visit(path, context) for each entry of dir that is a regular file once
// links are followed; a directory that is missing or cannot be read gives
// none, an entry that cannot be examined is skipped and a walk that cannot
// go on ends.
void ForEachRegularFile(const std::filesystem::path& dir,
                        void (*visit)(const std::filesystem::path& path, void* context),
                        void* context);

} // namespace ox
