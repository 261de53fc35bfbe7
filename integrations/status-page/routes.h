// What the status page answers to one request, as a pure function of the
// method, the request target and the state it shows. The HTTP library
// parses the request; this decides the reply. Any thread.
#pragma once

#include "busview.h"

#include <string>
#include <string_view>

namespace ox::integ {

struct HttpReply {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string allow;        // set on 405
    bool eventStream = false; // body is the stream's first event; more follow
};

// The path of a request target: origin form as it is, absolute form
// ("http://host:port/path") without scheme and authority; no query.
std::string_view RequestPath(std::string_view target);

// The reply to one request.
HttpReply Route(std::string_view method, std::string_view target, const CBusView& view);

// One event of the event stream.
std::string EventText(const BusSnapshot& s);

// The page, as the server sends it.
std::string StatusPage(const BusSnapshot& s);

} // namespace ox::integ
