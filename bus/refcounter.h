// CReferenceCounter: who holds which payload copy, as the holders of each
// buffer in the order they were taken. It never frees; it tells its caller
// when a buffer has no holder left. Called from the dispatcher and from any
// thread posting a release.
#pragma once

#include "threads/mutexlock.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

class CReferenceCounter {
public:
    CReferenceCounter() = default;
    CReferenceCounter(const CReferenceCounter&) = delete;
    CReferenceCounter& operator=(const CReferenceCounter&) = delete;

    // Records one reference of holder to buffer; a null buffer is ignored.
    void Increment(char* buffer, unsigned long holder);
    // Gives back every reference of holder to buffer; true when no holder of
    // buffer is left (also for a null buffer or one never recorded). When
    // pHadHolders is given it says whether buffer had any entry before the
    // call, so a caller can tell "last holder left" from "never held".
    bool Decrement(char* buffer, unsigned long holder, bool* pHadHolders = nullptr);
    // One locked step each for a whole delivery: the references of every
    // holder in holders, in that order, after the buffer's present ones; and
    // the giving back of every reference of each of them, true when no
    // holder of buffer is left. A null buffer is ignored (true).
    void IncrementAll(char* buffer, const unsigned long* holders, size_t count);
    bool DecrementAll(char* buffer, const unsigned long* holders, size_t count);
    // Number of references, for tests and the stop report.
    size_t Size();

private:
    using CHolders = std::vector<unsigned long>;
    using CMap = std::unordered_map<char*, CHolders>;
    // The buffer's holders, a new entry when it has none.
    CHolders& HoldersOf(char* buffer) REQUIRES(m_Mutex);
    // The entry of a buffer whose last holder left goes to the spares.
    void Forget(CMap::iterator at) REQUIRES(m_Mutex);

    CMutex m_Mutex; // a leaf lock
    // Each operation costs the holders of its one buffer, however many
    // buffers are kept.
    CMap m_References GUARDED_BY(m_Mutex);
    // Entries of buffers that had their last holder leave, their holder
    // arrays grown: reused, so a steady flow of events allocates nothing.
    std::vector<CMap::node_type> m_Spares GUARDED_BY(m_Mutex);
    size_t m_Count GUARDED_BY(m_Mutex) = 0;
};
