// ParseRequestTopic: what a message on <root>/request/<classes>/<type>/<tag>
// asks for. A pure function from the topic's bytes to a request or the
// reason it is refused; the fuzz target of the request topics calls it.
// Runs on the bridge thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ox::integ {

// Longest tag: it comes back in the reply topic and waits among the pending.
constexpr size_t kMaxTagLength = 256;

struct RequestTopic {
    bool ok = false;
    uint32_t classes = 0;
    uint32_t type = 0;
    std::string tag;
    std::string error; // why it was refused, when not ok
};

// Classes and type: decimal without leading zeros, or 0x and hex digits,
// within 32 bits. The classes must name a class a plugin can serve and be
// neither a release nor a block (which would act on the bridge's own
// memory and keys).
RequestTopic ParseRequestTopic(std::string_view root, std::string_view topic);

// A strict unsigned 32-bit number as above; false for anything else.
bool ParseU32(std::string_view text, uint32_t& value);

} // namespace ox::integ
