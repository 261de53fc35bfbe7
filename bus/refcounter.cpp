// CReferenceCounter; any thread.
#include "bus/refcounter.h"

#include <algorithm>

namespace {

// Entries kept for reuse: about the payloads in flight at once; more, left
// by a burst of kept payloads, go back to the system.
constexpr size_t kMaxSpares = 256;

} // namespace

// A new entry is built from a spare when there is one, which brings along the room its holder
// array had grown to. The reference returned stays good until the entry leaves the map; other
// insertions do not move it.
CReferenceCounter::CHolders& CReferenceCounter::HoldersOf(char* buffer) {
    auto at = m_References.find(buffer);
    if (at != m_References.end())
        return at->second;
    if (m_Spares.empty())
        return m_References[buffer];
    CMap::node_type node = std::move(m_Spares.back());
    m_Spares.pop_back();
    // A key can be changed only while its node is outside the map. The insert cannot meet an equal
    // key, since the find above missed under the same lock.
    node.key() = buffer;
    return m_References.insert(std::move(node)).position->second;
}

// Ends at and any reference to its holders, so callers settle m_Count first.
void CReferenceCounter::Forget(CMap::iterator at) {
    CMap::node_type node = m_References.extract(at);
    if (m_Spares.size() < kMaxSpares) {
        // A spare has to be empty, or the next buffer given it would inherit these holders.
        node.mapped().clear();
        m_Spares.push_back(std::move(node));
    }
}

void CReferenceCounter::Increment(char* buffer, unsigned long holder) {
    if (buffer == nullptr)
        return;
    CMutexLock lock(m_Mutex);
    HoldersOf(buffer).push_back(holder);
    ++m_Count;
}

bool CReferenceCounter::Decrement(char* buffer, unsigned long holder, bool* pHadHolders) {
    if (buffer == nullptr) {
        if (pHadHolders)
            *pHadHolders = false;
        return true;
    }
    CMutexLock lock(m_Mutex);
    auto at = m_References.find(buffer);
    if (pHadHolders)
        *pHadHolders = at != m_References.end();
    if (at == m_References.end())
        return true;
    // Keeps the other holders' entries, in their order.
    CHolders& holders = at->second;
    // The drop in size is the number of references given back: {H1, H1, H2} less H1 goes from 3 to
    // 1, so m_Count falls by 2.
    const size_t before = holders.size();
    holders.erase(std::remove(holders.begin(), holders.end(), holder), holders.end());
    m_Count -= before - holders.size();
    if (!holders.empty())
        return false;
    Forget(at);
    return true;
}

void CReferenceCounter::IncrementAll(char* buffer, const unsigned long* holders, size_t count) {
    // With count 0, HoldersOf would leave an entry without holders, and a later Decrement would
    // report the buffer as held.
    if (buffer == nullptr || count == 0)
        return;
    CMutexLock lock(m_Mutex);
    CHolders& present = HoldersOf(buffer);
    present.insert(present.end(), holders, holders + count);
    m_Count += count;
}

bool CReferenceCounter::DecrementAll(char* buffer, const unsigned long* holders, size_t count) {
    if (buffer == nullptr)
        return true;
    CMutexLock lock(m_Mutex);
    auto at = m_References.find(buffer);
    if (at == m_References.end())
        return true;
    CHolders& present = at->second;
    const size_t before = present.size();
    // Nobody kept or let go early: the entries are these holders, in order.
    if (!(before == count && std::equal(present.begin(), present.end(), holders))) {
        // Entries {1, 2, 3} giving back {1, 3} leave {2}; a named holder without an entry is
        // passed over.
        auto named = [&](unsigned long h) {
            return std::find(holders, holders + count, h) != holders + count;
        };
        present.erase(std::remove_if(present.begin(), present.end(), named), present.end());
    } else {
        present.clear();
    }
    m_Count -= before - present.size();
    if (!present.empty())
        return false;
    Forget(at);
    return true;
}

size_t CReferenceCounter::Size() {
    CMutexLock lock(m_Mutex);
    return m_Count;
}
