// The call watch's slower paths: the dispatcher's leave, the stop's
// abandonment and the watchdog's look.
#include "bus/callwatch.h"

#include <sched.h>

// An even seq means no call was running, so nothing is asked. Otherwise the request is raised
// first and the count read again: unchanged gives kAbandoned, moved on gives kNone. Either answer
// ends the dispatcher's loop in Withdrawn.
bool CCallWatch::Abandon(uint32_t seq) {
    if ((seq & 1) == 0)
        return false;
    m_Abandon.store(kAsked, std::memory_order_seq_cst);
    pt::HeavyBarrier();
    if (m_Seq.load(std::memory_order_seq_cst) == seq) {
        m_Abandon.store(kAbandoned, std::memory_order_release);
        return true;
    }
    m_Abandon.store(kNone, std::memory_order_release);
    return false;
}

bool CCallWatch::Withdrawn() {
    int state;
    while ((state = m_Abandon.load(std::memory_order_acquire)) == kAsked)
        sched_yield();
    return state == kNone;
}

CCallWatch::CSlow CCallWatch::Look(int64_t nowMs, uint32_t slowMs) {
    CSlow slow;
    const uint32_t seq = Seq();
    if (seq != m_Seen.seq) {
        if (m_Seen.reported)
            slow = {CSlow::kReturned, m_Seen.what, nowMs - m_Seen.sinceMs};
        m_Seen.seq = seq;
        m_Seen.sinceMs = nowMs;
        m_Seen.nextWarnMs = slowMs;
        m_Seen.reported = false;
        return slow;
    }
    // Odd: inside a call.
    if ((seq & 1) == 0 || nowMs - m_Seen.sinceMs < m_Seen.nextWarnMs)
        return slow;
    // What is read once per call. If the count moved meanwhile, reported stays false, so the next
    // look starts over without a kReturned.
    if (!m_Seen.reported) {
        m_Seen.what = WhatNow();
        // Read between two equal counts, it is this call's.
        if (SeqAgain() != seq)
            return slow;
        m_Seen.reported = true;
    }
    // From 1000 the thresholds run 1000, 2000, 4000. A late look doubles only once, so the next
    // may warn again straight away.
    m_Seen.nextWarnMs *= 2;
    return {CSlow::kInside, m_Seen.what, nowMs - m_Seen.sinceMs};
}

const char* CCallWatch::EntryName(uint32_t what) {
    switch (what & 3) {
    case kBroadcast: return "IOCTL code 2";
    case kForced: return "IOCTL code 3";
    default: return "Write";
    }
}
