// Request routing of the status page.
#include "routes.h"

#include "metrics.h"

#include <strings.h>

namespace ox::integ {

std::string_view RequestPath(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        // The length is compared first because a string_view need not end in a null, and
        // strncasecmp could otherwise read past it.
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

// The empty line ends the event. Only one "data: " prefix is written, so the document must not
// contain line breaks: a client would not take the following lines as data.
std::string EventText(const std::string& document) { return "data: " + document + "\n\n"; }

// The cameras' part begins with its own comma because it is added behind other members of the same
// JSON object.
std::string StatusDocument(const StatusSources& sources) {
    const BusSnapshot s = sources.view.Snapshot();
    return sources.cameras ? ToJson(s, ",\"cameras\":" + CamerasJson(sources.cameras->Snapshot()))
                           : ToJson(s);
}

// ReadStream compares this sum for equality to decide whether a stream has something new to send.
// That works as long as neither counter goes down, since a rise in one could then be cancelled out
// by the other.
uint64_t StatusVersion(const StatusSources& sources) {
    return sources.view.Version() + (sources.cameras ? sources.cameras->Version() : 0);
}

namespace {
// "/cameras/0x00010001/picture.jpg" and "/cameras/front/segments/3": the
// camera's ID (or its configured name) and what follows it.
bool CameraPath(std::string_view path, const CCameras& cameras, uint32_t& id,
                std::string_view& rest) {
    constexpr std::string_view prefix = "/cameras/";
    if (path.substr(0, prefix.size()) != prefix)
        return false;
    // In "/cameras/front/picture.jpg" the next slash is at 14, so 14 - 9 = 5 characters give
    // "front". With no further slash, find returns npos, the count becomes huge, and substr stops
    // at the end of the path, which leaves rest empty.
    const std::string_view which =
        path.substr(prefix.size(), path.find('/', prefix.size()) - prefix.size());
    rest = path.substr(prefix.size() + which.size());
    // Anything of this shape is taken as an ID and never looked up as a name. Digits must be
    // lowercase, and whether such a camera exists is left to the calls that use the ID.
    if (which.size() == 10 && which.substr(0, 2) == "0x") {
        id = 0;
        for (char c : which.substr(2)) {
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0)
                return false;
            // Eight digits of four bits exactly fill the 32-bit ID. For "0x0000001f" the last two
            // steps give 1, then 16 + 15 = 31.
            id = id << 4 | uint32_t(d);
        }
        return true;
    }
    if (which.empty())
        return false;
    // If two cameras share a name, the first in the snapshot wins.
    for (const CameraInfo& c : cameras.Snapshot())
        if (c.name == which) {
            id = c.id;
            return true;
        }
    return false;
}

// Accepts plain decimal without leading zeros, so each index has one spelling: "0" and "12" pass,
// "012" does not. Six digits at most keep the value to 999999, so it cannot overflow.
bool Index(std::string_view text, size_t& index) {
    if (text.empty() || text.size() > 6 || (text.size() > 1 && text[0] == '0'))
        return false;
    index = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        index = index * 10 + size_t(c - '0');
    }
    return true;
}
} // namespace

HttpReply Route(std::string_view method, std::string_view target, const StatusSources& sources) {
    HttpReply r;
    // HEAD takes the same branches as GET; Answer later turns off the event stream for it.
    if (method != "GET" && method != "HEAD") {
        r.status = 405;
        r.allow = "GET, HEAD";
        r.body = "GET only\n";
        return r;
    }
    const std::string_view path = RequestPath(target);
    uint32_t camera = 0;
    std::string_view rest;
    size_t index = 0;
    if (path == "/") {
        r.contentType = "text/html; charset=utf-8";
        r.body = StatusPage(StatusDocument(sources));
    } else if (path == "/status.json") {
        r.contentType = "application/json";
        r.body = StatusDocument(sources) + "\n";
    } else if (path == "/metrics") {
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        // Stays empty without cameras. If an ID appears twice, emplace keeps the first name.
        std::map<uint32_t, std::string> names;
        if (sources.cameras)
            for (const CameraInfo& c : sources.cameras->Snapshot())
                names.emplace(c.id, c.name);
        r.body = ToMetrics(sources.view.Snapshot(), names);
        if (sources.cameras) {
            r.body += CameraMetrics(sources.cameras->Snapshot(), NowMs()) +
                      RecorderMetrics(sources.cameras->Recorder());
        }
        r.body += ProcessMetrics();
    } else if (path == "/events") {
        // The retry line asks the browser to wait 1000 ms before reconnecting. Answer appends the
        // first status document to this body, and ReadStream supplies the later ones.
        r.contentType = "text/event-stream";
        r.eventStream = true;
        r.body = "retry: 1000\n\n";
    } else if (sources.cameras && CameraPath(path, *sources.cameras, camera, rest) &&
               rest == "/picture.jpg" && sources.cameras->Picture(camera, r.body)) {
        // Picture has already filled the body as part of the condition; had it returned false, the
        // request would have fallen through towards the 404.
        r.contentType = "image/jpeg";
    } else if (sources.cameras && CameraPath(path, *sources.cameras, camera, rest) &&
               rest.substr(0, 10) == "/segments/" && Index(rest.substr(10), index) &&
               sources.cameras->SegmentFile(camera, index, r.filePath, r.fileName)) {
        // Only the path and download name are set here. Answer opens the file itself and still
        // replies 404 if FileResponse refuses it.
        r.contentType = "video/mp4";
    } else {
        r.status = 404;
        r.body = "not found\n";
    }
    return r;
}

} // namespace ox::integ
