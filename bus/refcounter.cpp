// CReferenceCounter; any thread.
#include "bus/refcounter.h"

void CReferenceCounter::Increment(char* buffer, unsigned long holder) {
    if (buffer == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // upper_bound keeps the entries of one buffer in insertion order.
    m_References.emplace_hint(m_References.upper_bound(buffer), buffer, holder);
}

bool CReferenceCounter::Decrement(char* buffer, unsigned long holder, bool* pHadHolders) {
    if (buffer == nullptr) {
        if (pHadHolders)
            *pHadHolders = false;
        return true;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto [first, last] = m_References.equal_range(buffer);
    if (pHadHolders)
        *pHadHolders = first != last;
    bool left = false;
    for (auto it = first; it != last;) {
        if (it->second == holder) {
            it = m_References.erase(it);
        } else {
            left = true;
            ++it;
        }
    }
    return !left;
}

size_t CReferenceCounter::Size() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_References.size();
}
