// CSlowCallWatch: the scheduler's watch on the dispatcher's plugin calls. A
// call that stays the same across passes for longer than the core's
// threshold is logged at once, naming the plugin, the entry point and how
// long it has been inside, again each time that time doubles, and once
// more when it returns. Scheduler thread only.
#pragma once

#include <cstdint>

class dvrcore;

class CSlowCallWatch {
public:
    explicit CSlowCallWatch(dvrcore& core) : m_Core(core) {}
    // One scheduler pass, at nowMs of the core's clock.
    void Pass(int64_t nowMs);

private:
    void Report(const char* format, int64_t elapsedMs);

    dvrcore& m_Core;
    uint32_t m_Seq = 0;       // the dispatcher's call count last seen
    uint32_t m_What = 0;      // of a reported call
    int64_t m_SinceMs = 0;    // when the call m_Seq counts was first seen
    int64_t m_NextWarnMs = 0; // how long in it gives the next warning
    bool m_bReported = false;
};
