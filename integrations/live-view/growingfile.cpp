// A range's file while it is written (see growingfile.h).
#include "growingfile.h"

namespace ox::live {

// The writer's calls move the final mark or set the failure, then resume every connection that
// Available has parked.
void CGrowingFile::Advance(uint64_t bytes) {
    CMutexLock lock(m_Mutex);
    if (bytes <= m_Final)
        return;
    m_Final = bytes < m_Size ? bytes : m_Size;
    WakeAll();
}

void CGrowingFile::Fail() {
    CMutexLock lock(m_Mutex);
    m_bFailed = true;
    WakeAll();
}

int64_t CGrowingFile::Available(uint64_t offset, void* connection) {
    CMutexLock lock(m_Mutex);
    if (m_bFailed || offset >= m_Size)
        return -1;
    // With a size of 100 and 60 bytes final, offset 40 gives 20, offset 60 waits and offset 100
    // gives -1.
    if (offset < m_Final)
        return int64_t(m_Final - offset);
    m_Waiters.push_back(connection);
    m_Suspend(connection);
    return 0;
}

void CGrowingFile::WakeAll() {
    for (void* c : m_Waiters)
        m_Resume(c);
    m_Waiters.clear();
}

} // namespace ox::live
