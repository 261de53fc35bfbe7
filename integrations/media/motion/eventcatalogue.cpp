// Events catalogues (see eventcatalogue.h), in the shared JSON-lines form.
#include "eventcatalogue.h"

#include "catalogue.h"
#include "vudezova-media.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unistd.h>

namespace ox::media {

namespace fs = std::filesystem;

// Keeps one camera's motion events in memory and mirrors them in a JSON-lines file. Load should
// run before the first Append, since Trim rewrites the file from memory alone. Append passes
// through Keep, which folds an event's end into its start, then adds one line or has Trim rewrite
// the file. A torn last line found by Load is remembered in m_bTorn until the next successful
// write. The limit is at least 1, so that Trim's subtraction cannot wrap.
CEventCatalogue::CEventCatalogue(std::string dir, size_t maxEvents, LogFn log)
    : m_Dir(std::move(dir)), m_Max(std::max<size_t>(maxEvents, 1)), m_Log(std::move(log)) {}

void CEventCatalogue::Load() {
    m_Events.clear();
    m_bTorn = false;
    const std::string path = m_Dir + "/" VDZ_MEDIA_EVENTS;
    CatalogueCursor cursor;
    CatalogueIssues issues;
    bool fromStart = false;
    const bool read = ReadJsonLines(
        path, cursor, true, fromStart, kMaxEventsBytes, kMaxEventLine,
        [&](const std::string& line) {
            MotionDoc d;
            if (!FromJson(line, d))
                return false;
            Keep(d);
            return true;
        },
        &issues);
    if (!read) {
        m_Log("events catalogue " + path + " is no regular file of at most " +
              std::to_string(kMaxEventsBytes) + " bytes: not read, a new one begins");
        std::error_code ec;
        fs::rename(path, path + ".refused", ec);
        return;
    }
    // A line cut short by a crash: the next one must not join it.
    m_bTorn = issues.torn;
    if (issues.bad > 0)
        m_Log("events catalogue " + path + ": " + std::to_string(issues.bad) + " lines skipped");
    // The file may hold more events than the limit now allows, for instance after it was lowered.
    if (m_Events.size() > m_Max)
        Trim();
}

// The start time identifies an event: a match is replaced in place, so its position is kept.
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
    // Trim writes the whole list, doc included, so no line is appended as well.
    if (m_Events.size() > m_Max)
        return Trim();
    // The leading newline closes a torn line. If the append fails, m_bTorn stays set and the next
    // attempt writes it again.
    if (!AppendJsonLines(m_Dir + "/" VDZ_MEDIA_EVENTS, (m_bTorn ? "\n" : "") + ToJson(doc) + "\n"))
        return false;
    m_bTorn = false;
    return true;
}

bool CEventCatalogue::Trim() {
    // With a limit of 10 and 11 events, 9 stay and 2 go; with 10000 and 10001, 9000 stay. The room
    // gained spares a rewrite at every new event.
    const size_t keep = m_Max - std::max<size_t>(1, m_Max / 10);
    const size_t drop = m_Events.size() - std::min(keep, m_Events.size());
    std::string text;
    for (size_t i = drop; i < m_Events.size(); ++i)
        text += ToJson(m_Events[i]) + "\n";
    const std::string path = m_Dir + "/" VDZ_MEDIA_EVENTS;
    // On failure the list is left as it was, so the next Append tries to trim again.
    if (!ReplaceJsonLines(path, text))
        return false;
    // Only once the catalogue no longer names them.
    for (size_t i = 0; i < drop; ++i)
        if (PlainFileName(m_Events[i].snapshot))
            ::unlink((m_Dir + "/" + m_Events[i].snapshot).c_str());
    m_Events.erase(m_Events.begin(), m_Events.begin() + std::ptrdiff_t(drop));
    m_bTorn = false;
    return true;
}

} // namespace ox::media
