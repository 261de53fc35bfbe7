// Request topics.
#include "requesttopic.h"

#include "vudezova-plugin.h"

namespace ox::integ {

// Splits a request topic into classes, type and tag, or gives the reason for refusing it.
// ParseRequestTopic strips the prefix, cuts the rest at its two slashes and passes the first two
// parts to ParseU32, which leaves value untouched when it fails. The checks run in order and the
// first to fail sets the error.
bool ParseU32(std::string_view t, uint32_t& value) {
    uint32_t base = 10;
    // A bare "0x" is too short for this branch and is refused below for its leading 0; a single
    // "0" passes as decimal.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    } else if (t.empty() || (t[0] == '0' && t.size() > 1)) {
        return false; // a leading 0 would read as octal elsewhere
    }
    uint64_t v = 0;
    for (char c : t) {
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else return false;
        v = v * base + d;
        // For 4294967298, v is 429496729 before the last digit and past the limit after it.
        if (v > UINT32_MAX) return false; // checked at every digit: v never overflows
    }
    value = uint32_t(v);
    return true;
}

RequestTopic ParseRequestTopic(std::string_view root, std::string_view topic) {
    RequestTopic r;
    const std::string prefix = std::string(root) + "/request/";
    // substr stops at the topic's end, so a topic shorter than the prefix compares unequal instead
    // of throwing.
    if (topic.substr(0, prefix.size()) != prefix) {
        r.error = "not a request topic";
        return r;
    }
    std::string_view rest = topic.substr(prefix.size());
    const size_t a = rest.find('/');
    // A missing first slash makes b npos too, so one test covers both. In "2/5/t", a is 1 and b is
    // 3.
    const size_t b = a == std::string_view::npos ? a : rest.find('/', a + 1);
    if (b == std::string_view::npos || rest.find('/', b + 1) != std::string_view::npos) {
        r.error = "expected <classes>/<type>/<tag>";
        return r;
    }
    const std::string_view cls = rest.substr(0, a), typ = rest.substr(a + 1, b - a - 1),
                           tag = rest.substr(b + 1);
    if (!ParseU32(cls, r.classes)) {
        r.error = "the classes are not a 32-bit number (decimal or 0x hex)";
    } else if (!ParseU32(typ, r.type)) {
        r.error = "the type is not a 32-bit number (decimal or 0x hex)";
    } else if (r.classes == EVT_RELEASE || r.classes == EVT_BLOCK_REPLY) {
        r.error = "a release or a block is not a request";
    } else if ((r.classes & EVT_SUBSCRIBABLE) == 0) {
        r.error = "the classes name none a plugin can serve";
    } else if (tag.empty() || tag.size() > kMaxTagLength ||
               tag.find_first_of("+#") != std::string_view::npos) {
        r.error = "the tag must be 1 to " + std::to_string(kMaxTagLength) +
                  " characters without '+' or '#'";
    } else {
        r.tag = std::string(tag);
        // Set only here. A refused topic may already have classes or type filled in, so look at ok
        // first.
        r.ok = true;
    }
    return r;
}

} // namespace ox::integ
