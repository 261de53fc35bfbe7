// A plugin for the service tests: appends each lifecycle call it gets to
// "service-plugin.log" in the working directory, which is the core's
// directory. Built with SVC_ID, and optionally SVC_LOAD_SLEEP (seconds) and
// SVC_LOAD_RESULT. Main thread of the core.
#include "vudezova-plugin.h"

#include <cstdio>
#include <unistd.h>

#define SVC_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef SVC_LOAD_SLEEP
#define SVC_LOAD_SLEEP 0
#endif
#ifndef SVC_LOAD_RESULT
#define SVC_LOAD_RESULT 0
#endif

namespace {
void Record(const char* what) {
    if (FILE* f = std::fopen("service-plugin.log", "a")) {
        std::fprintf(f, "%s %X\n", what, static_cast<unsigned>(SVC_ID));
        std::fclose(f);
    }
}
} // namespace

SVC_EXPORT int Load(void*, void* outBlock) {
    Record("Load");
    if (SVC_LOAD_SLEEP > 0)
        sleep(SVC_LOAD_SLEEP);
    auto* out = static_cast<_LoadParmsOut*>(outBlock);
    out->id = SVC_ID;
    Record("Loaded");
    return SVC_LOAD_RESULT;
}
SVC_EXPORT int Open(void*, void*) {
    Record("Open");
    return 0;
}
SVC_EXPORT int Close(void*, void*) {
    Record("Close");
    return 0;
}
SVC_EXPORT int Unload(void*, void*) {
    Record("Unload");
    return 0;
}
SVC_EXPORT int Read(void*, void*) { return 0; }
SVC_EXPORT int Write(void*, void*) { return 0; }
SVC_EXPORT int Seek(void*, void*) { return 0; }
SVC_EXPORT int IOCTL(void*, void*) { return 0; }
