// How a camera's URL is shown anywhere (log lines, pages, documents): its
// scheme, host, port and path only. Pure function, any thread.
#pragma once

#include <string>

namespace ox::media {

// "rtsp://host:554/path" from "rtsp://user:secret@host:554/path?token=x".
// User information goes whatever its characters (an unescaped '@', '/',
// '?' or '#' in a password included: everything up to the last '@' is
// dropped), and so do the query and fragment. A device or file path is
// shown without a query. Control bytes are shown as '?'.
std::string ShownUrl(const std::string& url);

} // namespace ox::media
