// Retention of closed segments.
#include "retention.h"

#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ox::media {

// Keeps the closed segments of all cameras in one map by start time and deletes from its front
// while the quota or the free-space floor is not met. The map is what counts: after a deletion or
// a change of camera ID, the directory's catalogue is written anew from it. Free space comes from
// a function that a caller may supply, else from the file system.
uint64_t FreeBytesOf(const std::string& dir) {
    struct statvfs s;
    if (statvfs(dir.c_str(), &s) != 0)
        return UINT64_MAX; // unknown: do not delete for it
    return uint64_t(s.f_bavail) * uint64_t(s.f_frsize);
}

CRetention::CRetention(std::string root, uint64_t quotaBytes, uint64_t minFreeBytes,
                       FreeBytesFn freeBytes, LogFn log)
    : m_Root(std::move(root)), m_Quota(quotaBytes), m_Floor(minFreeBytes),
      m_FreeBytes(freeBytes ? std::move(freeBytes) : FreeBytesFn(FreeBytesOf)),
      m_Log(std::move(log)) {}

void CRetention::Add(const SegmentDoc& doc) {
    m_Segments.emplace(doc.startUs, doc);
    m_Bytes += doc.bytes;
}

size_t CRetention::Identify(const std::string& dir, uint32_t camera) {
    size_t given = 0;
    // The map is ordered by start, so the ID can be changed in place. One rewrite then covers them
    // all.
    for (auto& [start, d] : m_Segments)
        if (d.dir == dir && d.camera == 0)
            d.camera = camera, ++given;
    if (given > 0)
        Rewrite(dir);
    return given;
}

bool CRetention::BelowFloor() const { return m_Floor != 0 && m_FreeBytes(m_Root) < m_Floor; }

void CRetention::Enforce(uint64_t openBytes) {
    // Both limits are checked afresh after each deletion. With a quota of 100, 80 closed and 30
    // open, segments go until at most 70 are closed. Open files are not touched, and the loop ends
    // when the map is empty.
    while (!m_Segments.empty()) {
        if (m_Quota != 0 && m_Bytes + openBytes > m_Quota)
            Delete(m_Segments.begin(),
                   "to stay under the quota of " + std::to_string(m_Quota) + " bytes");
        else if (BelowFloor())
            Delete(m_Segments.begin(),
                   "to keep " + std::to_string(m_Floor) + " bytes free on the disk");
        else
            break;
    }
}

void CRetention::Delete(std::multimap<int64_t, SegmentDoc>::iterator it, const std::string& why) {
    // A copy, because erasing the entry ends the life of the original.
    SegmentDoc doc = it->second;
    m_Segments.erase(it);
    m_Bytes -= doc.bytes;
    std::string path = doc.dir + "/" + doc.file;
    // A file already gone counts as deleted. On other errors the entry stays out of the map, so
    // Enforce cannot try the same file forever.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        m_Log("cannot delete " + path + ": " + strerror(errno) + "; it is no longer counted");
    } else {
        ++m_Deleted;
        m_Log("deleted " + path + " (" + std::to_string(doc.bytes) + " bytes, from " +
              IsoTime(doc.startUs) + ") " + why);
    }
    Rewrite(doc.dir);
}

// The catalogue of dir holds exactly the segments counted for it.
void CRetention::Rewrite(const std::string& dir) {
    std::vector<SegmentDoc> docs;
    for (const auto& [start, d] : m_Segments)
        if (d.dir == dir)
            docs.push_back(d);
    if (!RewriteCatalogue(dir, docs))
        m_Log("cannot rewrite the catalogue in " + dir + ": " + strerror(errno));
}

} // namespace ox::media
