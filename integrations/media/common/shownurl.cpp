// A camera URL without its secrets.
#include "shownurl.h"

namespace ox::media {

std::string ShownUrl(const std::string& url) {
    std::string out;
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        out = url.substr(0, url.find_first_of("?#"));
    } else {
        const size_t start = scheme + 3;
        const size_t at = url.rfind('@');
        const size_t host = at != std::string::npos && at >= start ? at + 1 : start;
        const size_t hostEnd = std::min(url.find_first_of("/?#", host), url.size());
        const size_t pathEnd = std::min(url.find_first_of("?#", hostEnd), url.size());
        out = url.substr(0, start) + url.substr(host, hostEnd - host) +
              url.substr(hostEnd, pathEnd - hostEnd);
    }
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

} // namespace ox::media
