// Segment documents and catalogue files, read and written with cJSON.
#include "catalogue.h"

#include "vudezova-media.h"

#include <cJSON.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ox::media {

// Turns segment documents into single lines of JSON and back, and reads, extends and replaces the
// catalogue files that hold them. Writing goes from AppendCatalogue or RewriteCatalogue through
// ToJson to the file; reading goes from ReadCatalogue or ReadCatalogueSince through ReadFrom to
// ReadJsonLines, which hands the lines to FromJson. What an incremental read must remember lies in
// the caller's CatalogueCursor, so the functions share no state of their own. Times are UTC text
// cut to milliseconds, with separators in a document and without them in a file name.
std::string IsoTime(int64_t wallUs) {
    time_t secs = time_t(wallUs / 1000000);
    // 1,234,567 us gives 1 s and 234 ms. The last three digits are dropped, so a time read back
    // can be up to 999 us early.
    int ms = int((wallUs % 1000000) / 1000);
    if (wallUs < 0)
        secs = 0, ms = 0;
    tm t;
    gmtime_r(&secs, &t);
    char text[80];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
    return text;
}

// For a four-digit year the result has 20 characters, the length SegmentFileStart cuts out of a
// file name, so the two must change together.
std::string FileStamp(int64_t wallUs) {
    std::string iso = IsoTime(wallUs); // 2026-12-18T20:15:00.123Z
    std::string out;
    for (char c : iso)
        if (c != '-' && c != ':')
            out += c;
    return out; // 20261218T201500.123Z
}

bool ParseIsoTime(const std::string& text, int64_t& wallUs) {
    tm t{};
    int ms = 0, used = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday,
               &t.tm_hour, &t.tm_min, &t.tm_sec, &used) != 6)
        return false;
    const char* rest = text.c_str() + used;
    if (*rest == '.') {
        int digits = 0;
        // Three digits count and further ones are skipped: ".5" ends as 500 ms and ".123456" as
        // 123 ms.
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits)
            if (digits < 3)
                ms = ms * 10 + (*rest - '0');
        if (digits == 0)
            return false;
        for (; digits < 3; ++digits)
            ms *= 10;
    }
    if (std::strcmp(rest, "Z") != 0)
        return false;
    if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 ||
        t.tm_min > 59 || t.tm_sec > 60)
        return false;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    time_t secs = timegm(&t);
    wallUs = int64_t(secs) * 1000000 + int64_t(ms) * 1000;
    return true;
}

bool ValidCameraName(const std::string& name) {
    if (name.empty() || name.size() > 31)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

bool SegmentFileStart(const std::string& camera, const std::string& file, int64_t& wallUs) {
    // CAMERA- 20261218T201500.123Z [-N] .mp4
    const size_t stampAt = camera.size() + 1, stampSize = 20;
    // The size test must come before those that index: in a shorter name, file[camera.size()] or
    // size() - 4 could fall outside the string.
    if (!ValidCameraName(camera) || file.size() < stampAt + stampSize + 4 ||
        file.compare(0, camera.size(), camera) != 0 || file[camera.size()] != '-' ||
        file.compare(file.size() - 4, 4, ".mp4") != 0)
        return false;
    const std::string stamp = file.substr(stampAt, stampSize);
    for (size_t i = 0; i < stampSize; ++i) {
        const char c = stamp[i];
        const bool digit = c >= '0' && c <= '9';
        if ((i == 8 && c != 'T') || (i == 15 && c != '.') || (i == 19 && c != 'Z') ||
            (i != 8 && i != 15 && i != 19 && !digit))
            return false;
    }
    const std::string rest =
        file.substr(stampAt + stampSize, file.size() - 4 - stampAt - stampSize);
    if (!rest.empty()) {
        // The optional number runs from -1 to -99 without a leading zero, so "-07" and "-100" are
        // refused.
        if (rest.size() < 2 || rest.size() > 3 || rest[0] != '-' || rest[1] == '0')
            return false;
        for (size_t i = 1; i < rest.size(); ++i)
            if (rest[i] < '0' || rest[i] > '9')
                return false;
    }
    // Puts the separators back, 20261218T201500.123Z to 2026-12-18T20:15:00.123Z, so that
    // ParseIsoTime can refuse what the digit test lets by, such as a month 13.
    const std::string iso = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" +
                            stamp.substr(6, 2) + "T" + stamp.substr(9, 2) + ":" +
                            stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + stamp.substr(15, 5);
    return ParseIsoTime(iso, wallUs);
}

bool SegmentFileName(const std::string& camera, const std::string& file) {
    int64_t start = 0;
    return SegmentFileStart(camera, file, start);
}

std::string ToJson(const SegmentDoc& d) {
    cJSON* o = cJSON_CreateObject();
    if (o == nullptr)
        return "";
    cJSON_AddNumberToObject(o, "camera", double(d.camera));
    cJSON_AddStringToObject(o, "name", d.name.c_str());
    cJSON_AddStringToObject(o, "start", IsoTime(d.startUs).c_str());
    cJSON_AddStringToObject(o, "end", IsoTime(d.endUs).c_str());
    cJSON_AddNumberToObject(o, "frames", double(d.frames));
    cJSON_AddNumberToObject(o, "bytes", double(d.bytes));
    cJSON_AddStringToObject(o, "file", d.file.c_str());
    cJSON_AddStringToObject(o, "dir", d.dir.c_str());
    return PrintAndFree(o);
}

// Takes ownership of o and frees it whatever the outcome; null or a failed print gives an empty
// string. Line breaks inside strings are escaped, so a document stays on one line, which the
// catalogue format depends on.
std::string PrintAndFree(cJSON* o) {
    char* text = o ? cJSON_PrintUnformatted(o) : nullptr;
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(o);
    return out;
}

bool JsonText(const cJSON* o, const char* key, std::string& out) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (!cJSON_IsString(v) || v->valuestring == nullptr)
        return false;
    out = v->valuestring;
    return true;
}

bool JsonNumber(const cJSON* o, const char* key, double min, double max, double& out) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!cJSON_IsNumber(v) || !(v->valuedouble >= min && v->valuedouble <= max))
        return false;
    out = v->valuedouble;
    return true;
}

bool FromJson(const std::string& text, SegmentDoc& d) {
    cJSON* o = cJSON_ParseWithLength(text.data(), text.size());
    if (o == nullptr)
        return false;
    std::string start, end;
    double camera = 0, frames = 0, bytes = 0;
    // d is filled along the way, so after false it may hold part of a document and must be
    // dropped. The limit 9e15 lies just below 2 to the power 53, up to which a double holds whole
    // numbers exactly.
    bool ok = cJSON_IsObject(o) && JsonNumber(o, "camera", 0, 4294967295.0, camera) &&
              JsonText(o, "name", d.name) && JsonText(o, "start", start) &&
              JsonText(o, "end", end) && JsonNumber(o, "frames", 0, 9e15, frames) &&
              JsonNumber(o, "bytes", 0, 9e15, bytes) && JsonText(o, "file", d.file) &&
              ParseIsoTime(start, d.startUs) && ParseIsoTime(end, d.endUs);
    if (ok)
        JsonText(o, "dir", d.dir); // optional for a reader
    cJSON_Delete(o);
    if (!ok)
        return false;
    d.camera = uint32_t(camera);
    d.frames = uint64_t(frames);
    d.bytes = uint64_t(bytes);
    // A catalogue names files in its own directory, nothing else.
    return !d.file.empty() && d.file.find('/') == std::string::npos && d.file[0] != '.';
}

bool ReadJsonLines(const std::string& path, CatalogueCursor& cursor, bool partialLast,
                   bool& fromStart, uint64_t maxBytes, size_t maxLine, const JsonLineFn& take,
                   CatalogueIssues* issues, const CatalogueLog& log) {
    CatalogueIssues found;
    fromStart = false;
    // Not blocking: a FIFO of that name must not hang the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A file that cannot be opened reads as an empty catalogue, with true. fromStart is set if the
    // cursor had a place in a file, which tells the caller to drop what it took from there.
    if (fd < 0) {
        fromStart = cursor.offset != 0 || cursor.inode != 0;
        cursor = CatalogueCursor();
        if (issues)
            *issues = found;
        return true;
    }
    auto refuse = [&](const std::string& why) {
        found.refused = true;
        if (log)
            log(path + " " + why + ": not read");
    };
    struct stat st;
    // Tests the open descriptor and not the path, so the file tested is the one read even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refuse("is no regular file");
    } else if (uint64_t(st.st_size) > maxBytes) {
        refuse("is " + std::to_string(st.st_size) + " bytes, more than the " +
               std::to_string(maxBytes) + " a catalogue may have");
    } else {
        // ReplaceJsonLines puts a new file under the old name, so another inode or device makes
        // the offset worthless, and a size below the offset means the file was cut. Reading then
        // starts again at byte 0.
        if (uint64_t(st.st_ino) != cursor.inode || uint64_t(st.st_dev) != cursor.device ||
            uint64_t(st.st_size) < cursor.offset) {
            fromStart = true;
            cursor = CatalogueCursor{uint64_t(st.st_dev), uint64_t(st.st_ino), 0};
        }
        if (cursor.offset > 0 && ::lseek(fd, off_t(cursor.offset), SEEK_SET) < 0)
            refuse(std::string("cannot be read: ") + strerror(errno));
        std::string line;
        bool overlong = false; // the line so far is past the limit: dropped
        // at counts the bytes read, lineEnd stops after the last newline. From offset 100, "ab", a
        // newline and "cd" leave at on 105 and lineEnd on 103: "cd" is torn, and without
        // partialLast the next call starts at 103 and reads it again.
        uint64_t at = cursor.offset, lineEnd = cursor.offset;
        auto endLine = [&] {
            if (overlong)
                ++found.bad;
            else if (!line.empty() && !take(line))
                ++found.bad;
            line.clear();
            overlong = false;
        };
        char buffer[65536];
        while (!found.refused) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (at + uint64_t(n) > maxBytes) { // it grew while being read
                refuse("grew past " + std::to_string(maxBytes) + " bytes");
                break;
            }
            for (const char *p = buffer, *end = buffer + n; p < end;) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
                const char* stop = nl ? nl : end;
                // Text past the limit is dropped as it arrives, so line never holds more than
                // maxLine characters. endLine then counts the whole line as one bad one.
                if (!overlong && line.size() + size_t(stop - p) <= maxLine)
                    line.append(p, stop);
                else
                    overlong = true, line.clear();
                if (nl) {
                    endLine();
                    lineEnd = at + uint64_t(nl + 1 - buffer);
                }
                p = nl ? nl + 1 : end;
            }
            at += uint64_t(n);
        }
        found.torn = !found.refused && lineEnd < at;
        if (!found.refused && partialLast) {
            endLine(); // a last line without its newline
            lineEnd = at;
        }
        cursor.offset = lineEnd;
    }
    ::close(fd);
    // take may have had lines before the refusal, so the caller must drop them, as ReadFrom does.
    // With the cursor reset, the next call begins anew.
    if (found.refused)
        cursor = CatalogueCursor(), fromStart = true;
    if (issues)
        *issues = found;
    return !found.refused;
}

namespace {
// The segment catalogue of dir, from the cursor: its documents, none when refused.
std::vector<SegmentDoc> ReadFrom(const std::string& dir, CatalogueCursor& cursor, bool partialLast,
                                 bool& fromStart, CatalogueIssues* issues,
                                 const CatalogueLog& log) {
    std::vector<SegmentDoc> docs;
    const CatalogueLog named = [&](const std::string& line) {
        if (log)
            log("catalogue " + line);
    };
    if (!ReadJsonLines(
            dir + "/" VDZ_MEDIA_CATALOGUE, cursor, partialLast, fromStart, kMaxCatalogueBytes,
            kMaxCatalogueLine,
            [&](const std::string& line) {
                SegmentDoc d;
                if (!FromJson(line, d))
                    return false;
                docs.push_back(std::move(d));
                return true;
            },
            issues, named))
        docs.clear();
    return docs;
}
} // namespace

std::vector<SegmentDoc> ReadCatalogue(const std::string& dir, CatalogueIssues* issues,
                                      const CatalogueLog& log) {
    CatalogueCursor cursor;
    bool fromStart = false;
    // A new cursor reads the whole file, and a last line without its newline is taken too.
    return ReadFrom(dir, cursor, true, fromStart, issues, log);
}

std::vector<SegmentDoc> ReadCatalogueSince(const std::string& dir, CatalogueCursor& cursor,
                                           bool& fromStart, CatalogueIssues* issues,
                                           const CatalogueLog& log) {
    // Here a last line without its newline is left for a later call, since a writer may still be
    // in the middle of it.
    return ReadFrom(dir, cursor, false, fromStart, issues, log);
}

namespace {
// write may take only part of the text, so the loop goes on from done. A result of 0 counts as
// failure, or the loop might not end.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}
} // namespace

bool AppendJsonLines(const std::string& path, const std::string& text) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    // close may change errno, so the value from the write or the fsync is kept for the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// Writes the whole text to a file beside the old one and renames it over, so a reader opens either
// the old catalogue or the complete new one. The fsync must come before the rename, or a crash
// could leave the name on data that never reached the disk.
bool ReplaceJsonLines(const std::string& path, const std::string& text) {
    const std::string temp = path + ".new";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        if (ok)
            saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

bool AppendCatalogue(const std::string& dir, const SegmentDoc& doc) {
    return AppendJsonLines(dir + "/" VDZ_MEDIA_CATALOGUE, ToJson(doc) + "\n");
}

// An empty list leaves an empty catalogue file and does not remove it.
bool RewriteCatalogue(const std::string& dir, const std::vector<SegmentDoc>& docs) {
    std::string text;
    for (const SegmentDoc& d : docs)
        text += ToJson(d) + "\n";
    return ReplaceJsonLines(dir + "/" VDZ_MEDIA_CATALOGUE, text);
}

} // namespace ox::media
