// The bridge's pending reply keys.
#include "replykeys.h"

namespace ox::integ {

CReplyKeys::CReplyKeys(size_t capacity)
    : m_Capacity(capacity == 0 ? 1 : capacity > 0x8000 ? 0x8000 : capacity) {}

CReplyKeys::Added CReplyKeys::Add(std::string tag) {
    Added added{0, std::nullopt};
    if (m_Tags.size() >= m_Capacity) {
        added.evicted = m_Order.front();
        m_Tags.erase(m_Order.front());
        m_Order.pop_front();
    }
    // At most half the key space is pending, so a free key is near.
    do added.key = kBase | (m_Next++ & 0xFFFFu); while (m_Tags.count(added.key));
    m_Tags.emplace(added.key, std::move(tag));
    m_Order.push_back(added.key);
    return added;
}

const std::string* CReplyKeys::Find(uint32_t key) const {
    auto it = m_Tags.find(key);
    return it == m_Tags.end() ? nullptr : &it->second;
}

} // namespace ox::integ
