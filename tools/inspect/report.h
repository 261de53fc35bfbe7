// What one plugin file tells the core when it is loaded, and how it reads
// to its author. The inspector's main thread only.
#pragma once

#include "vudezova-plugin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ox {

struct CInspection {
    std::string file;
    std::string refusal;  // empty: the core accepts the file
    bool bOpened = false; // the dynamic loader took it
    bool bLoadCalled = false;
    int loadResult = 0;
    _LoadParmsOut loadOut{};
    bool entries[8] = {};            // by PLUGIN_ENTRY_* index
    std::vector<std::string> posted; // events posted from Load, one line each
};

// The entry point names in their index order.
extern const char* const kEntryNames[8];

// A mask as the type words it serves on the dispatch route.
std::string DescribeMask(uint32_t mask);

// The whole report, one fact per line, the verdict and then the notes.
std::string Report(const CInspection& in);

} // namespace ox
