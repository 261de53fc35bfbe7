// SchedulerThread: the core's housekeeping thread. Started and ended by the
// core on the main thread; its body runs on its own thread.
#pragma once

#include "threads/pt.h"

class CHousekeeping;

class SchedulerThread : public pt::thread {
public:
    explicit SchedulerThread(CHousekeeping* core) : pt::thread(false), m_pCore(core) {}
    // The core deletes it; never while the body still runs.
    ~SchedulerThread() override { waitfor(); }

protected:
    void execute() override;
    void cleanup() override {}

private:
    CHousekeeping* m_pCore; // not owned
};
