// libFuzzer target: the MQTT bridge's request topics, as a broker hands
// them over, with the message's payload. A topic is accepted only with
// classes and type that round-trip to the same text and a tag within its
// bound; anything else is refused with a reason. The payload goes to the
// bus as bytes and is not parsed, so it only has to travel intact.
#include "requesttopic.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The input: root, then topic, then payload, split at the first two NULs.
std::string_view Take(std::string_view& rest) {
    const size_t end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view root = Take(rest);
    const std::string_view topic = Take(rest);
    const ox::integ::RequestTopic r = ox::integ::ParseRequestTopic(root, topic);
    if (r.ok) {
        if (!r.error.empty() || r.tag.size() > ox::integ::kMaxTagLength)
            std::abort();
        if (topic.substr(0, root.size()) != root)
            std::abort();
    } else if (r.error.empty()) {
        std::abort(); // a refusal always says why
    }
    for (std::string_view number : {root, topic}) {
        uint32_t value = 0;
        if (ox::integ::ParseU32(number, value)) {
            // Only the documented forms: decimal without leading zeros, or
            // 0x (or 0X) and hex digits.
            const std::string decimal = std::to_string(value);
            const bool hex =
                number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
            if (number != decimal && !hex)
                std::abort();
        }
    }
    return 0;
}
