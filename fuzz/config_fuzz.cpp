// libFuzzer target: "core.xml" as outside input, read through
// dvrcore::Config in a working directory of its own. Whatever the file
// holds, the setting is 0 or 1 and the file is rewritten in its normal form.
#include "host/dvrcore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

extern const char* documentName; // "core.xml", in the working directory

namespace {

dvrcore* g_pCore = nullptr;

std::string Normal(int throttling) {
    return "<?xml ?>\n<Rook Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" +
           std::to_string(throttling) + "\" />\n</Rook>\n";
}

void Drain(dvrcore& core) { core.DiscardQueued(); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/vdz-fuzz-config-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0)
        std::abort();
    g_pCore = new dvrcore(wxFileName(std::string(dir) + "/vuDezova"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream file(documentName, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const int throttling = g_pCore->Config();
    if (throttling != 0 && throttling != 1)
        std::abort();
    std::ifstream file(documentName, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (text.str() != Normal(throttling))
        std::abort();
    // The settings broadcast: one event, queued while no dispatcher runs.
    {
        CMutexLock lock(g_pCore->m_QueueMutex);
        if (g_pCore->m_Events.size() != 1 || g_pCore->m_Events.front().classes != EVT_BROADCAST)
            std::abort();
    }
    Drain(*g_pCore);
    return 0;
}
