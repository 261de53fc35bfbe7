// A look at a plugin file before the dynamic loader maps it; main thread,
// during loading.
#pragma once

#include <filesystem>
#include <string>

namespace ox {

// False, with the reason, when path holds no ELF object, an ELF object for
// another machine, or one whose program headers or loaded segments do not
// lie wholly inside the file (the dynamic loader maps such segments without
// a word, and the process then faults at its first touch beyond the end).
// A file that cannot be opened or is no regular file is left to the
// dynamic loader, which refuses it itself.
bool IsCompleteSharedObject(const std::filesystem::path& path, std::string& reason);

} // namespace ox
