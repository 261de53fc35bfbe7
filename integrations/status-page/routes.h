// What the status page answers to one request, as a pure function of the
// method, the request target and the state it shows. The HTTP library
// parses the request; this decides the reply. Any thread.
#pragma once

#include "busview.h"
#include "cameras.h"

#include <string>
#include <string_view>

namespace ox::integ {

struct HttpReply {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string allow;        // set on 405
    bool eventStream = false; // body is the stream's first event; more follow
    std::string filePath;     // a file to send instead of body, as an attachment
    std::string fileName;     // ... under this name
};

// What the page shows: the bus view, and the cameras when there are media
// plugins to show.
struct StatusSources {
    StatusSources(const CBusView& v, const CCameras* c = nullptr) : view(v), cameras(c) {}
    const CBusView& view;
    const CCameras* cameras;
};

// The path of a request target: origin form as it is, absolute form
// ("http://host:port/path") without scheme and authority; no query.
std::string_view RequestPath(std::string_view target);

// The reply to one request.
HttpReply Route(std::string_view method, std::string_view target, const StatusSources& sources);

// The status document (JSON), and a number that changes whenever it does.
std::string StatusDocument(const StatusSources& sources);
uint64_t StatusVersion(const StatusSources& sources);

// One event of the event stream.
std::string EventText(const std::string& document);

// The page, as the server sends it, around the status document.
std::string StatusPage(const std::string& document);

} // namespace ox::integ
