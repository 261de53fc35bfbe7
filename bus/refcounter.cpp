// CReferenceCounter; any thread.
#include "bus/refcounter.h"

#include <algorithm>

namespace {

// std::less gives one consistent order even for pointers into unrelated allocations, which the
// built-in < does not promise, and the binary searches depend on it. std::lower_bound passes the
// entry first.
bool BufferLess(const std::pair<char*, unsigned long>& entry, char* buffer) {
    return std::less<char*>()(entry.first, buffer);
}
// Same order with the arguments swapped, because std::upper_bound passes the searched value first.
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
    // Has to be read before the erase below, which invalidates first and last.
    if (pHadHolders)
        *pHadHolders = first != last;
    // Keeps the other holders' entries, in their order.
    auto kept = std::remove_if(first, last, [&](const auto& e) { return e.second == holder; });
    // remove_if returns the end of the entries that stay, so a non-empty front means somebody
    // still holds the buffer.
    const bool left = kept != first;
    m_References.erase(kept, last);
    return !left;
}

void CReferenceCounter::IncrementAll(char* buffer, const unsigned long* holders, size_t count) {
    if (buffer == nullptr || count == 0)
        return;
    CMutexLock lock(m_Mutex);
    auto at = std::upper_bound(m_References.begin(), m_References.end(), buffer, LessBuffer);
    // Opens room for the whole group at once, so the entries of later buffers shift a single time.
    // insert returns the first new slot, and the loop fills in the holders from there.
    at = m_References.insert(at, count, CEntry(buffer, 0));
    for (size_t i = 0; i < count; ++i, ++at)
        at->second = holders[i];
}

bool CReferenceCounter::DecrementAll(char* buffer, const unsigned long* holders, size_t count) {
    if (buffer == nullptr)
        return true;
    CMutexLock lock(m_Mutex);
    auto first = std::lower_bound(m_References.begin(), m_References.end(), buffer, BufferLess);
    auto last = first;
    while (last != m_References.end() && last->first == buffer)
        ++last;
    // Nobody kept or let go early: the entries are these holders, in order.
    if (static_cast<size_t>(last - first) == count &&
        std::equal(first, last, holders,
                   [](const CEntry& e, unsigned long h) { return e.second == h; })) {
        m_References.erase(first, last);
        return true;
    }
    // Reached when the entries differ from holders in number or order. Each entry is looked up in
    // the list, so names that hold nothing do no harm: entries 5, 2, 3 against holders 5, 1, 3
    // leave 2, and the result is false.
    auto named = [&](const CEntry& e) {
        for (size_t i = 0; i < count; ++i)
            if (holders[i] == e.second)
                return true;
        return false;
    };
    auto kept = std::remove_if(first, last, named);
    const bool left = kept != first;
    m_References.erase(kept, last);
    return !left;
}

size_t CReferenceCounter::Size() {
    CMutexLock lock(m_Mutex);
    return m_References.size();
}
