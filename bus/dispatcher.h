// EventHandlerThread: the dispatcher. STUB: replaced by the bus work.
#pragma once
#include "threads/pt.h"
class dvrcore;
class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(dvrcore* core) : pt::thread(false), m_pCore(core) {}
    ~EventHandlerThread() override { waitfor(); }
protected:
    void execute() override {}
    void cleanup() override {}
private:
    dvrcore* m_pCore;
};
