// The closed segments of every camera under the recorder's directory, kept
// in memory and brought up to date at each request from what the
// catalogues gained since (lines the recorder appended as segments closed
// are read alone; a catalogue rewritten by retention is read again). A
// request then costs a pass over memory, not a read of every catalogue.
// Any Read thread; one at a time inside.
#pragma once

#include "catalogue.h"
#include "vudezova-mutex.h"

#include <map>
#include <string>
#include <vector>

namespace ox::media {

class CSegmentIndex {
public:
    explicit CSegmentIndex(std::string root) : m_Root(std::move(root)) {}
    // The camera's segments that overlap [fromUs, toUs) (toUs 0: no end),
    // in recording order. A catalogue refused unread is logged.
    std::vector<SegmentDoc> Find(uint32_t camera, int64_t fromUs, int64_t toUs,
                                 const CatalogueLog& log);
    size_t Size() const;

private:
    struct Entry {
        uint32_t camera;
        int64_t startUs, endUs;
        std::string file;
    };
    struct Dir {
        CatalogueCursor cursor;
        std::string name; // of the camera, as its segments say
        std::vector<Entry> entries;
    };
    void Refresh(const CatalogueLog& log) REQUIRES(m_Mutex);

    const std::string m_Root;
    mutable CMutex m_Mutex;
    std::map<std::string, Dir> m_Dirs GUARDED_BY(m_Mutex); // by directory path
};

} // namespace ox::media
