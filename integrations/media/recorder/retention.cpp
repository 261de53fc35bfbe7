// Retention of closed segments.
#include "retention.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ox::media {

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
    m_Segments[doc.dir].push_back(doc);
    m_Bytes += doc.bytes;
}

size_t CRetention::Count() const {
    size_t n = 0;
    for (const auto& [dir, docs] : m_Segments)
        n += docs.size();
    return n;
}

size_t CRetention::Identify(const std::string& dir, uint32_t camera) {
    size_t given = 0;
    for (SegmentDoc& d : m_Segments[dir])
        if (d.camera == 0)
            d.camera = camera, ++given;
    if (given > 0)
        Rewrite(dir);
    return given;
}

bool CRetention::BelowFloor() const { return m_Floor != 0 && m_FreeBytes(m_Root) < m_Floor; }

void CRetention::Enforce(uint64_t openBytes) {
    while (Count() > 0) {
        if (m_Quota != 0 && m_Bytes + openBytes > m_Quota)
            DeleteOldest("to stay under the quota of " + std::to_string(m_Quota) + " bytes",
                         m_DeletedForQuota);
        else if (BelowFloor())
            DeleteOldest("to keep " + std::to_string(m_Floor) + " bytes free on the disk",
                         m_DeletedForFloor);
        else
            break;
    }
}

void CRetention::DeleteOldest(const std::string& why, uint64_t& deleted) {
    auto oldest = m_Segments.end();
    for (auto it = m_Segments.begin(); it != m_Segments.end(); ++it)
        if (!it->second.empty() && (oldest == m_Segments.end() ||
                                    it->second.front().startUs < oldest->second.front().startUs))
            oldest = it;
    SegmentDoc doc = oldest->second.front();
    oldest->second.pop_front();
    m_Bytes -= std::min(m_Bytes, doc.bytes);
    const std::string path = doc.dir + "/" + doc.file;
    const std::string camera = doc.dir.substr(doc.dir.rfind('/') + 1);
    if (!SegmentFileName(camera, doc.file)) {
        // The catalogue is data: it never names a file to delete that the
        // recorder would not have written.
        m_Log("not deleting " + path + ": no segment file name; it is no longer counted");
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        m_Log("cannot delete " + path + ": " + strerror(errno) + "; it is no longer counted");
    } else {
        ++deleted;
        m_Log("deleted " + path + " (" + std::to_string(doc.bytes) + " bytes, from " +
              IsoTime(doc.startUs) + ") " + why);
    }
    Rewrite(doc.dir);
}

// The catalogue of dir holds exactly the segments counted for it.
void CRetention::Rewrite(const std::string& dir) {
    const auto& kept = m_Segments[dir];
    std::vector<SegmentDoc> docs(kept.begin(), kept.end());
    if (!RewriteCatalogue(dir, docs))
        m_Log("cannot rewrite the catalogue in " + dir + ": " + strerror(errno));
}

} // namespace ox::media
