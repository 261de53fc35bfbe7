// Motion documents and events catalogues, with cJSON (see eventcatalogue.h).
#include "eventcatalogue.h"

#include "catalogue.h"
#include "vudezova-media.h"

#include <cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace ox::media {

namespace fs = std::filesystem;

namespace {
double Rounded(double v) { return std::round(v * 1000) / 1000; }

bool PlainName(const std::string& file) {
    return !file.empty() && file.find('/') == std::string::npos && file[0] != '.';
}

bool Number(const cJSON* o, const char* key, double min, double max, double& out) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (!cJSON_IsNumber(v) || !(v->valuedouble >= min && v->valuedouble <= max))
        return false;
    out = v->valuedouble;
    return true;
}

bool Text(const cJSON* o, const char* key, std::string& out) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (!cJSON_IsString(v) || v->valuestring == nullptr)
        return false;
    out = v->valuestring;
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Writes `text` to path (created or, unless append, replaced) and syncs it.
bool WriteSynced(const std::string& path, const std::string& text, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}
} // namespace

std::string ToJson(const MotionDoc& d) {
    cJSON* o = cJSON_CreateObject();
    if (o == nullptr)
        return "";
    cJSON_AddNumberToObject(o, "camera", double(d.camera));
    cJSON_AddStringToObject(o, "name", d.name.c_str());
    cJSON_AddStringToObject(o, "state", d.ended ? "end" : "start");
    cJSON_AddStringToObject(o, "start", IsoTime(d.startUs).c_str());
    if (d.ended)
        cJSON_AddStringToObject(o, "end", IsoTime(d.endUs).c_str());
    cJSON_AddNumberToObject(o, "score", Rounded(d.score));
    cJSON* box = cJSON_AddObjectToObject(o, "box");
    if (box) {
        cJSON_AddNumberToObject(box, "x", Rounded(d.box.x));
        cJSON_AddNumberToObject(box, "y", Rounded(d.box.y));
        cJSON_AddNumberToObject(box, "w", Rounded(d.box.w));
        cJSON_AddNumberToObject(box, "h", Rounded(d.box.h));
    }
    if (!d.snapshot.empty())
        cJSON_AddStringToObject(o, "snapshot", d.snapshot.c_str());
    cJSON_AddStringToObject(o, "dir", d.dir.c_str());
    char* text = cJSON_PrintUnformatted(o);
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(o);
    return out;
}

bool FromJson(const std::string& text, MotionDoc& d) {
    cJSON* o = cJSON_ParseWithLength(text.data(), text.size());
    if (o == nullptr)
        return false;
    std::string state, start, end;
    double camera = 0;
    const cJSON* box = cJSON_GetObjectItemCaseSensitive(o, "box");
    bool ok = cJSON_IsObject(o) && Number(o, "camera", 0, 4294967295.0, camera) &&
              Text(o, "name", d.name) && Text(o, "state", state) &&
              (state == "start" || state == "end") && Text(o, "start", start) &&
              ParseIsoTime(start, d.startUs) && Number(o, "score", 0, 1, d.score) &&
              cJSON_IsObject(box) && Number(box, "x", 0, 1, d.box.x) &&
              Number(box, "y", 0, 1, d.box.y) && Number(box, "w", 0, 1, d.box.w) &&
              Number(box, "h", 0, 1, d.box.h);
    d.ended = state == "end";
    if (ok && d.ended)
        ok = Text(o, "end", end) && ParseIsoTime(end, d.endUs);
    d.snapshot.clear();
    if (ok && cJSON_GetObjectItemCaseSensitive(o, "snapshot"))
        ok = Text(o, "snapshot", d.snapshot) && PlainName(d.snapshot);
    if (ok)
        Text(o, "dir", d.dir);
    cJSON_Delete(o);
    d.camera = uint32_t(camera);
    return ok;
}

CEventCatalogue::CEventCatalogue(std::string dir, size_t maxEvents, LogFn log)
    : m_Dir(std::move(dir)), m_Max(std::max<size_t>(maxEvents, 1)), m_Log(std::move(log)) {}

void CEventCatalogue::Load() {
    m_Events.clear();
    m_bTorn = false;
    const std::string path = m_Dir + "/" VDZ_MEDIA_EVENTS;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        return;
    if (!fs::is_regular_file(st) || fs::file_size(path, ec) > kMaxEventsBytes || ec) {
        m_Log("events catalogue " + path + " is no regular file of at most " +
              std::to_string(kMaxEventsBytes) + " bytes: not read, a new one begins");
        fs::rename(path, path + ".refused", ec);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    size_t bad = 0;
    std::string line;
    while (std::getline(in, line)) {
        // A line cut short by a crash: the next one must not join it.
        m_bTorn = in.eof();
        MotionDoc d;
        if (line.size() <= kMaxEventLine && FromJson(line, d))
            Keep(d);
        else if (!line.empty())
            ++bad;
    }
    if (bad > 0)
        m_Log("events catalogue " + path + ": " + std::to_string(bad) + " lines skipped");
    if (m_Events.size() > m_Max)
        Trim();
}

void CEventCatalogue::Keep(const MotionDoc& doc) {
    // An end line follows its start within the last few events.
    for (auto it = m_Events.rbegin(); it != m_Events.rend() && it - m_Events.rbegin() < 8; ++it)
        if (it->startUs == doc.startUs) {
            *it = doc;
            return;
        }
    m_Events.push_back(doc);
}

bool CEventCatalogue::Append(const MotionDoc& doc) {
    std::error_code ec;
    fs::create_directories(m_Dir, ec);
    Keep(doc);
    if (m_Events.size() > m_Max)
        return Trim();
    if (!WriteSynced(m_Dir + "/" VDZ_MEDIA_EVENTS, (m_bTorn ? "\n" : "") + ToJson(doc) + "\n",
                     true))
        return false;
    m_bTorn = false;
    return true;
}

bool CEventCatalogue::Trim() {
    const size_t keep = m_Max - std::max<size_t>(1, m_Max / 10);
    const size_t drop = m_Events.size() - std::min(keep, m_Events.size());
    std::string text;
    for (size_t i = drop; i < m_Events.size(); ++i)
        text += ToJson(m_Events[i]) + "\n";
    const std::string path = m_Dir + "/" VDZ_MEDIA_EVENTS;
    if (!WriteSynced(path + ".new", text, false) ||
        ::rename((path + ".new").c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink((path + ".new").c_str());
        errno = saved;
        return false;
    }
    // Only once the catalogue no longer names them.
    for (size_t i = 0; i < drop; ++i)
        if (PlainName(m_Events[i].snapshot))
            ::unlink((m_Dir + "/" + m_Events[i].snapshot).c_str());
    m_Events.erase(m_Events.begin(), m_Events.begin() + std::ptrdiff_t(drop));
    m_bTorn = false;
    return true;
}

} // namespace ox::media
