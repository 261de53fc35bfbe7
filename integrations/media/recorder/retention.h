// The closed segments of every camera in recording order (each camera's as
// its catalogue lists them), and their deletion to stay under a byte quota
// and above a free-space floor. Dates decide only between cameras: a clock
// that stepped back never makes a camera's newest segment its oldest. Owned by the
// recorder; the main thread uses it before the writer thread starts, the
// writer thread after.
#pragma once

#include "catalogue.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ox::media {

class CRetention {
public:
    using FreeBytesFn = std::function<uint64_t(const std::string& dir)>;
    using LogFn = std::function<void(const std::string&)>;
    // quotaBytes, minFreeBytes: 0 for none.
    CRetention(std::string root, uint64_t quotaBytes, uint64_t minFreeBytes, FreeBytesFn freeBytes,
               LogFn log);

    // doc.dir is the camera's directory; each camera's in recording order.
    void Add(const SegmentDoc& doc);
    // Gives the segments of dir that carry no camera ID (0) the camera's and
    // rewrites dir's catalogue; how many it gave it to.
    size_t Identify(const std::string& dir, uint32_t camera);
    // Deletes closed segments, each camera's first recorded first (between
    // cameras, the earliest start), while the closed ones and
    // openBytes exceed the quota or the disk has less than the floor free.
    // Each deletion is logged and taken out of its catalogue.
    void Enforce(uint64_t openBytes);
    bool BelowFloor() const;
    uint64_t ClosedBytes() const { return m_Bytes; }
    size_t Count() const;
    uint64_t Deleted() const { return m_DeletedForQuota + m_DeletedForFloor; }
    uint64_t DeletedForQuota() const { return m_DeletedForQuota; }
    uint64_t DeletedForFloor() const { return m_DeletedForFloor; }

private:
    void DeleteOldest(const std::string& why, uint64_t& deleted);
    void Rewrite(const std::string& dir);

    std::string m_Root;
    uint64_t m_Quota, m_Floor;
    FreeBytesFn m_FreeBytes;
    LogFn m_Log;
    std::map<std::string, std::deque<SegmentDoc>> m_Segments; // by camera directory
    uint64_t m_Bytes = 0, m_DeletedForQuota = 0, m_DeletedForFloor = 0;
};

// Free bytes for an unprivileged writer on the file system of dir.
uint64_t FreeBytesOf(const std::string& dir);

} // namespace ox::media
