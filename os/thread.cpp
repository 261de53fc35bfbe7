// Thread creation; called on whatever thread starts one.
#include "os/thread.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace ox {

// Sets up one attribute object per pthread_create call and returns that call's error code, and
// separately counts the process's threads from procfs.
int CreateThread(pthread_t* handle, bool detached, size_t stackBytes, void* (*body)(void*),
                 void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (detached)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackBytes != 0) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t least = std::max<size_t>(stackBytes, PTHREAD_STACK_MIN);
        // Rounds up to whole pages, since some systems refuse other sizes: with 4096-byte pages,
        // 100000 becomes 25 pages, 102400 bytes.
        pthread_attr_setstacksize(&attr, (least + page - 1) / page * page);
    }
    const int rc = pthread_create(handle, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

int ThreadsInProcess() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    int threads = -1;
    // Reads until a line matches; a failed match puts -1 back, which keeps the loop going.
    while (threads < 0 && std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "Threads: %d", &threads) != 1)
            threads = -1;
    std::fclose(f);
    return threads;
}

} // namespace ox
