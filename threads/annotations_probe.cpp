// Compiled only by the thread-safety build's configure step, which expects
// it to fail: a guarded member read without its lock. Should it compile, the
// annotations have stopped meaning anything and the configure step stops.
#include "threads/mutexlock.h"

struct CProbe {
    CMutex m_Mutex;
    int m_Value GUARDED_BY(m_Mutex) = 0;
};

int main() {
    CProbe probe;
    return probe.m_Value;
}
