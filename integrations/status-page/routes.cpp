// Request routing of the status page.
#include "routes.h"

#include <strings.h>

namespace ox::integ {

std::string_view RequestPath(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() &&
            strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
            target.remove_prefix(scheme.size());
            size_t slash = target.find('/');
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    size_t query = target.find_first_of("?#");
    return query == std::string_view::npos ? target : target.substr(0, query);
}

std::string EventText(const BusSnapshot& s) { return "data: " + ToJson(s) + "\n\n"; }

HttpReply Route(std::string_view method, std::string_view target, const CBusView& view) {
    HttpReply r;
    if (method != "GET" && method != "HEAD") {
        r.status = 405;
        r.allow = "GET, HEAD";
        r.body = "GET only\n";
        return r;
    }
    const std::string_view path = RequestPath(target);
    if (path == "/") {
        r.contentType = "text/html; charset=utf-8";
        r.body = StatusPage(view.Snapshot());
    } else if (path == "/status.json") {
        r.contentType = "application/json";
        r.body = ToJson(view.Snapshot()) + "\n";
    } else if (path == "/metrics") {
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        r.body = ToMetrics(view.Snapshot());
    } else if (path == "/events") {
        r.contentType = "text/event-stream";
        r.eventStream = true;
        r.body = "retry: 1000\n\n" + EventText(view.Snapshot());
    } else {
        r.status = 404;
        r.body = "not found\n";
    }
    return r;
}

} // namespace ox::integ
