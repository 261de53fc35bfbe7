// CReferenceCounter; any thread.
#include "bus/refcounter.h"

#include <algorithm>

namespace {

bool BufferLess(const std::pair<char*, unsigned long>& entry, char* buffer) {
    return std::less<char*>()(entry.first, buffer);
}
bool LessBuffer(char* buffer, const std::pair<char*, unsigned long>& entry) {
    return std::less<char*>()(buffer, entry.first);
}

} // namespace

void CReferenceCounter::Increment(char* buffer, unsigned long holder) {
    if (buffer == nullptr)
        return;
    CMutexLock lock(m_Mutex);
    // After the buffer's last entry: its entries stay in insertion order.
    auto at = std::upper_bound(m_References.begin(), m_References.end(), buffer, LessBuffer);
    m_References.emplace(at, buffer, holder);
}

bool CReferenceCounter::Decrement(char* buffer, unsigned long holder, bool* pHadHolders) {
    if (buffer == nullptr) {
        if (pHadHolders)
            *pHadHolders = false;
        return true;
    }
    CMutexLock lock(m_Mutex);
    auto first = std::lower_bound(m_References.begin(), m_References.end(), buffer, BufferLess);
    auto last = first;
    while (last != m_References.end() && last->first == buffer)
        ++last;
    if (pHadHolders)
        *pHadHolders = first != last;
    // Keeps the other holders' entries, in their order.
    auto kept = std::remove_if(first, last, [&](const auto& e) { return e.second == holder; });
    const bool left = kept != first;
    m_References.erase(kept, last);
    return !left;
}

size_t CReferenceCounter::Size() {
    CMutexLock lock(m_Mutex);
    return m_References.size();
}
