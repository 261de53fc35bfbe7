// Process figures from getrusage and /proc/self; main thread.
#include "probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace bench {
namespace {

// Gives the number that follows the label, or -1 when the file cannot be opened or no line starts
// with it. The label must include its colon, because atol starts right behind it, skips the
// padding and stops at the unit.
long StatusKb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) {
            kb = std::atol(line + n);
            break;
        }
    std::fclose(f);
    return kb;
}

} // namespace

CUsage Usage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    CUsage u;
    u.user =
        static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
    u.sys =
        static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
    u.voluntary = ru.ru_nvcsw;
    return u;
}

long ResidentKb() { return StatusKb("VmRSS:"); }
long PeakResidentKb() { return StatusKb("VmHWM:"); }

bool ResetPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    // The stream is buffered, so a refusal by the kernel may only show when fclose flushes. fclose
    // stands first in the test so the file is closed even after a failed fputs.
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

} // namespace bench
