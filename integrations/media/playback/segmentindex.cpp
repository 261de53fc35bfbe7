// The playback's index of segments, on the requests' Read threads.
#include "segmentindex.h"

#include <filesystem>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace ox::media {

void CSegmentIndex::Refresh(const CatalogueLog& log) {
    std::set<std::string> seen;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_Root, ec)) {
        if (!entry.is_directory(ec))
            continue;
        const std::string dir = entry.path().string();
        seen.insert(dir);
        // A directory seen for the first time gets a fresh cursor here; a known one goes on from
        // where its last read stopped.
        Dir& d = m_Dirs[dir];
        bool fromStart = false;
        std::vector<SegmentDoc> added = ReadCatalogueSince(dir, d.cursor, fromStart, nullptr, log);
        // The catalogue was read from its beginning, so the old entries must go or its segments
        // would be listed twice.
        if (fromStart)
            d.entries.clear();
        for (SegmentDoc& doc : added) {
            if (d.name.empty())
                d.name = doc.name;
            d.entries.push_back(Entry{doc.camera, doc.startUs, doc.endUs, std::move(doc.file)});
        }
    }
    // Directories not met in this pass lose entries and cursor together, so one that comes back is
    // read anew.
    std::erase_if(m_Dirs, [&](const auto& item) { return !seen.count(item.first); });
}

std::vector<SegmentDoc> CSegmentIndex::Find(uint32_t camera, int64_t fromUs, int64_t toUs,
                                            const CatalogueLog& log) {
    CMutexLock lock(m_Mutex);
    Refresh(log);
    std::vector<SegmentDoc> found;
    for (const auto& [dir, d] : m_Dirs)
        for (const Entry& e : d.entries) {
            // Both ranges are half open: a segment of 10 to 20 s matches neither fromUs = 20 s nor
            // toUs = 10 s.
            if (e.camera != camera || e.endUs <= fromUs || (toUs != 0 && e.startUs >= toUs))
                continue;
            // The result is a copy, usable after the lock is released. Entry keeps no frame or
            // byte counts, so those are not filled in.
            SegmentDoc doc;
            doc.camera = e.camera;
            doc.name = d.name;
            doc.startUs = e.startUs;
            doc.endUs = e.endUs;
            doc.file = e.file;
            doc.dir = dir;
            found.push_back(std::move(doc));
        }
    return found;
}

// Counts what the last Find left in memory; it does not refresh.
size_t CSegmentIndex::Size() const {
    CMutexLock lock(m_Mutex);
    size_t n = 0;
    for (const auto& [dir, d] : m_Dirs)
        n += d.entries.size();
    return n;
}

} // namespace ox::media
