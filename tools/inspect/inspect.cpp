// vudezova-inspect PLUGIN.so: loads one plugin file as the core would, calls
// its Load and nothing else, and prints what the core would make of it,
// without a core. Single-threaded (a plugin's own threads may post).
#include "host/elfcheck.h"
#include "report.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// FlatPluginEvent may be called from a plugin's own threads too.
std::mutex g_PostedMutex;
std::vector<std::string> g_Posted;

std::string Describe(const _EventParmsIn& in) {
    char head[128];
    std::snprintf(head, sizeof head, "classes 0x%X type 0x%08X source 0x%08X length %u", in.classes,
                  in.type, in.sourceId, in.length);
    std::string line = head;
    if (in.type == EVT_TYPE_TEXT && in.data != nullptr && in.length > 0) {
        std::string text(static_cast<const char*>(in.data), in.length);
        while (!text.empty() && (text.back() == '\0' || text.back() == '\n'))
            text.pop_back();
        line += ": " + text;
    }
    return line;
}

} // namespace

// Plugins may bind it by name, as they do against the core executable.
extern "C" __attribute__((visibility("default"))) int FlatPluginEvent(_EventParmsIn* in,
                                                                      _EventParmsOut* out) {
    if (out != nullptr && out->size >= sizeof *out)
        out->result = EVR_OK;
    if (in == nullptr || in->size < sizeof *in)
        return 0;
    std::lock_guard<std::mutex> lock(g_PostedMutex);
    if (g_Posted.size() < 100)
        g_Posted.push_back(Describe(*in));
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: vudezova-inspect PLUGIN.so\n"
                     "Loads the plugin, calls its Load and prints what the core makes of it.\n");
        return 2;
    }
    ox::CInspection in;
    in.file = argv[1];
    std::string reason;
    if (access(argv[1], R_OK) != 0) {
        std::fprintf(stderr, "vudezova-inspect: %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    void* library = nullptr;
    if (!ox::IsCompleteSharedObject(argv[1], reason)) {
        in.refusal = "not loadable: " + reason;
    } else if ((library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) == nullptr) {
        const char* error = dlerror();
        in.refusal = std::string("the dynamic loader refuses it: ") + (error ? error : "?");
    }
    PluginEntryFn load = nullptr;
    if (library != nullptr) {
        in.bOpened = true;
        for (int i = 0; i < 8; ++i) {
            dlerror();
            void* sym = dlsym(library, ox::kEntryNames[i]);
            in.entries[i] = sym != nullptr && dlerror() == nullptr;
            if (i == PLUGIN_ENTRY_LOAD && in.entries[i])
                load = reinterpret_cast<PluginEntryFn>(sym);
        }
        if (load == nullptr)
            in.refusal = "no Load entry point";
    }
    if (load != nullptr) {
        static char core; // opaque to plugins, never read
        _LoadParmsIn lin;
        std::memset(&lin, 0, sizeof lin);
        lin.size = sizeof lin;
        lin.version = 3;
        lin.core = &core;
        lin.eventCallback = &FlatPluginEvent;
        std::memset(&in.loadOut, 0, sizeof in.loadOut);
        in.loadOut.size = sizeof in.loadOut;
        in.loadOut.version = 1;
        in.loadResult = load(&lin, &in.loadOut);
        in.bLoadCalled = true;
        if (in.loadResult != 0 || in.loadOut.error != 0)
            in.refusal = "Load returned " + std::to_string(in.loadResult) + " error " +
                         std::to_string(in.loadOut.error);
    }
    {
        std::lock_guard<std::mutex> lock(g_PostedMutex);
        in.posted = g_Posted;
    }
    const std::string report = ox::Report(in);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    // Threads the plugin started in Load may still run its code: end without
    // closing the library or running destructors.
    _exit(in.refusal.empty() ? 0 : 1);
}
