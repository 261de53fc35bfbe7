// libFuzzer target: a camera's catalogue as the media plugins read it from
// disk, whatever a damaged disk or a hostile writer left there. Every
// document accepted names a plain file of its own directory and reads back
// the same from what the recorder would write; reading the file whole and
// following it from its start give the same documents.
#include "catalogue.h"
#include "fuzzdir.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ox::media;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string& dir = FuzzDir("fuzz_catalogue");
    {
        std::ofstream out(dir + "/catalogue.jsonl", std::ios::binary | std::ios::trunc);
        out << text;
    }
    CatalogueIssues issues;
    const std::vector<SegmentDoc> docs = ReadCatalogue(dir, &issues);
    for (const SegmentDoc& d : docs) {
        if (d.file.empty() || d.file.find('/') != std::string::npos || d.file[0] == '.')
            std::abort();
        SegmentDoc again;
        if (!FromJson(ToJson(d), again) || again.file != d.file || again.camera != d.camera ||
            again.frames != d.frames || again.bytes != d.bytes || again.name != d.name)
            std::abort();
        if (d.startUs >= 0 && again.startUs != d.startUs)
            std::abort();
        int64_t start = 0;
        if (SegmentFileStart(d.name, d.file, start) && !SegmentFileName(d.name, d.file))
            std::abort();
    }
    // Followed from its start, complete lines only: the same documents, but
    // for a last line without its newline.
    CatalogueCursor cursor;
    bool fromStart = false;
    const std::vector<SegmentDoc> followed = ReadCatalogueSince(dir, cursor, fromStart);
    const bool partial = !text.empty() && text.back() != '\n';
    if (!issues.refused &&
        (followed.size() > docs.size() || (!partial && followed.size() != docs.size())))
        std::abort();
    if (cursor.offset > text.size())
        std::abort();
    return 0;
}
