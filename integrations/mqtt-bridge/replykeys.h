// CReplyKeys: the reply keys of the bridge's pending requests and the tag
// each one answers to. Keys come from a 16-bit space and stay unique among
// the pending; when the table is full the oldest request gives way, however
// many requests were made before. Not locked: the bridge guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace ox::integ {

class CReplyKeys {
public:
    static constexpr uint32_t kBase = 0x4D510000u; // "MQ", then 16 bits
    explicit CReplyKeys(size_t capacity = 256);
    struct Added {
        uint32_t key;
        std::optional<uint32_t> evicted; // the oldest key, given up for it
    };
    Added Add(std::string tag);
    // The tag of a pending key.
    const std::string* Find(uint32_t key) const;
    size_t Size() const { return m_Tags.size(); }

private:
    size_t m_Capacity;
    uint32_t m_Next = 0;
    std::unordered_map<uint32_t, std::string> m_Tags;
    std::deque<uint32_t> m_Order; // oldest first
};

} // namespace ox::integ
