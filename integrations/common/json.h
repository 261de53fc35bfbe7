// JSON string quoting for the texts that come off the bus. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace ox::integ {

// `text` as a quoted JSON string. Bytes that are not valid UTF-8 become
// U+FFFD, so a log line with stray bytes still yields valid JSON.
std::string JsonString(std::string_view text);

} // namespace ox::integ
