// The segment document and a camera's catalogue of closed segments
// ("catalogue.jsonl" in the camera's directory, one document per line,
// oldest first). Plain data and file functions; the caller serializes
// access to one catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ox::media {

struct SegmentDoc {
    uint32_t camera = 0;
    std::string name;
    int64_t startUs = 0, endUs = 0; // UTC microseconds since 1970
    uint64_t frames = 0, bytes = 0;
    std::string file; // name within dir
    std::string dir;
};

// "2026-12-18T20:15:00.123Z"
std::string IsoTime(int64_t wallUs);
// Parses IsoTime's form (with or without milliseconds); false otherwise.
bool ParseIsoTime(const std::string& text, int64_t& wallUs);
// "20261218T201500.123Z", for file names.
std::string FileStamp(int64_t wallUs);
// A camera name fit for a directory and file name: [A-Za-z0-9_-], 1..31.
bool ValidCameraName(const std::string& name);

std::string ToJson(const SegmentDoc& doc);
bool FromJson(const std::string& text, SegmentDoc& doc);

// Reads dir/catalogue.jsonl; lines that do not parse are skipped and
// counted in *bad.
std::vector<SegmentDoc> ReadCatalogue(const std::string& dir, size_t* bad = nullptr);
// Appends one line and syncs it; false with errno set.
bool AppendCatalogue(const std::string& dir, const SegmentDoc& doc);
// Replaces the whole catalogue (temporary file, sync, rename).
bool RewriteCatalogue(const std::string& dir, const std::vector<SegmentDoc>& docs);

} // namespace ox::media
