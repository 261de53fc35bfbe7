// SchedulerThread. STUB: replaced by the housekeeping work.
#pragma once
#include "threads/pt.h"
class dvrcore;
class SchedulerThread : public pt::thread {
public:
    explicit SchedulerThread(dvrcore* core) : pt::thread(false), m_pCore(core) {}
    ~SchedulerThread() override { waitfor(); }
protected:
    void execute() override {}
private:
    dvrcore* m_pCore;
};
