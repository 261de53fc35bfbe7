// The segment document and a camera's catalogue of closed segments
// ("catalogue.jsonl" in the camera's directory, one document per line,
// oldest first). Plain data and file functions; the caller serializes
// access to one catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct cJSON;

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

// A name the recorder gives camera's segments: CAMERA-20261218T201500.123Z.mp4,
// or with -N before ".mp4" (N 1..99).
bool SegmentFileName(const std::string& camera, const std::string& file);
// The start time a segment file's name gives; false if the name has none.
bool SegmentFileStart(const std::string& camera, const std::string& file, int64_t& wallUs);

std::string ToJson(const SegmentDoc& doc);
bool FromJson(const std::string& text, SegmentDoc& doc);

// The media documents' JSON (cJSON): a string member; a number member
// within [min, max]; the object printed on one line, then freed.
bool JsonText(const cJSON* o, const char* key, std::string& out);
bool JsonNumber(const cJSON* o, const char* key, double min, double max, double& out);
std::string PrintAndFree(cJSON* o);

// A catalogue past this size is refused unread: a sound one stays far below
// (about 250 bytes a segment), a damaged or foreign file may not.
constexpr uint64_t kMaxCatalogueBytes = uint64_t(64) << 20;
// A line past this length is no document; it is skipped without being kept.
constexpr size_t kMaxCatalogueLine = size_t(64) << 10;

struct CatalogueIssues {
    size_t bad = 0;       // lines skipped: not a document, or too long
    bool refused = false; // too large, or no regular file: nothing read
    bool torn = false;    // the file ends without its last line's newline
};
using CatalogueLog = std::function<void(const std::string&)>;

// Reads dir/catalogue.jsonl (none: no documents). A refusal is logged.
std::vector<SegmentDoc> ReadCatalogue(const std::string& dir, CatalogueIssues* issues = nullptr,
                                      const CatalogueLog& log = {});
// Where a reader that follows a catalogue has got to: the file (device and
// inode) and the offset after its last complete line read.
struct CatalogueCursor {
    uint64_t device = 0, inode = 0, offset = 0;
};
// The documents added to dir's catalogue since the cursor, complete lines
// only, and the cursor moved past them. When the catalogue is another file
// (rewritten) or shorter than the cursor, or gone, it is read from the
// start and fromStart says so: what the reader had is then stale.
std::vector<SegmentDoc> ReadCatalogueSince(const std::string& dir, CatalogueCursor& cursor,
                                           bool& fromStart, CatalogueIssues* issues = nullptr,
                                           const CatalogueLog& log = {});
// Appends one line and syncs it; false with errno set.
bool AppendCatalogue(const std::string& dir, const SegmentDoc& doc);

// Any JSON-lines file of a camera's directory (the segment catalogue, the
// events catalogue, pins), read with the same bounds: only a regular file,
// opened without blocking, refused unread past maxBytes; each line of at
// most maxLine bytes (others are bad) handed to `line`, which says whether
// it was a document. From the cursor as ReadCatalogueSince, and with
// partialLast the last line without its newline too. False when refused.
using JsonLineFn = std::function<bool(const std::string& line)>;
bool ReadJsonLines(const std::string& path, CatalogueCursor& cursor, bool partialLast,
                   bool& fromStart, uint64_t maxBytes, size_t maxLine, const JsonLineFn& line,
                   CatalogueIssues* issues = nullptr, const CatalogueLog& log = {});
// Appends `text` (whole lines) and syncs it; false with errno set.
bool AppendJsonLines(const std::string& path, const std::string& text);
// Replaces the file with `text` (temporary file, sync, rename).
bool ReplaceJsonLines(const std::string& path, const std::string& text);
// Replaces the whole catalogue (temporary file, sync, rename).
bool RewriteCatalogue(const std::string& dir, const std::vector<SegmentDoc>& docs);

} // namespace ox::media
