// CHistogram: latencies in nanoseconds, log-linear buckets (64 per power of
// two, so about 1.6 % resolution), merged and read after a run. Each
// instance is written by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

class CHistogram {
public:
    static constexpr int kSub = 64; // buckets per power of two
    static constexpr int kBuckets = 64 * kSub;

    void Clear() { std::memset(this, 0, sizeof *this); }

    void Add(uint64_t ns) {
        ++m_Counts[Index(ns)];
        ++m_Total;
        m_Max = std::max(m_Max, ns);
    }

    void Merge(const CHistogram& other) {
        for (int i = 0; i < kBuckets; ++i)
            m_Counts[i] += other.m_Counts[i];
        m_Total += other.m_Total;
        m_Max = std::max(m_Max, other.m_Max);
    }

    uint64_t Total() const { return m_Total; }
    uint64_t Max() const { return m_Max; }

    // The upper edge of the bucket holding the q-quantile, in ns.
    uint64_t Quantile(double q) const {
        if (m_Total == 0)
            return 0;
        const auto rank = static_cast<uint64_t>(q * static_cast<double>(m_Total - 1)) + 1;
        uint64_t seen = 0;
        for (int i = 0; i < kBuckets; ++i) {
            seen += m_Counts[i];
            if (seen >= rank)
                return std::min(Upper(i), m_Max);
        }
        return m_Max;
    }

private:
    static int Index(uint64_t v) {
        if (v < kSub)
            return static_cast<int>(v);
        const int msb = 63 - __builtin_clzll(v); // >= 6
        const int shift = msb - 6;               // keeps 6 bits below the top
        const int sub = static_cast<int>((v >> shift) & (kSub - 1));
        const int idx = (shift + 1) * kSub + sub;
        return std::min(idx, kBuckets - 1);
    }
    static uint64_t Upper(int idx) {
        if (idx < kSub)
            return static_cast<uint64_t>(idx);
        const int shift = idx / kSub - 1;
        const uint64_t sub = static_cast<uint64_t>(idx % kSub);
        return ((uint64_t{kSub} + sub + 1) << shift) - 1;
    }

    uint64_t m_Counts[kBuckets];
    uint64_t m_Total;
    uint64_t m_Max;
};
