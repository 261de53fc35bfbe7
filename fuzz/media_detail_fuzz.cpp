// libFuzzer target: what a source hands the recorder - a parameters payload
// and packets whose detail bytes and time stamps are anything at all. The
// recorder takes parameters only when they decode, packets only after
// them, and never loses count: each packet is recorded, skipped or lost.
//
// Input: u16 length + parameters payload, then packets, each a 64-byte
// detail, a u16 length and that many payload bytes.
#include "fuzzdir.h"
#include "recorder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// The disk: bytes counted, never written, so no run fills it.
class CNoDisk : public ox::media::CByteSink {
public:
    ssize_t Write(int, const void*, size_t size) override { return ssize_t(size); }
};

struct Reader {
    const uint8_t* p;
    size_t left;
    bool Take(size_t n, const uint8_t*& out) {
        if (n > left)
            return false;
        out = p;
        p += n, left -= n;
        return true;
    }
    bool Length(uint16_t& n) {
        const uint8_t* b = nullptr;
        if (!Take(2, b))
            return false;
        n = uint16_t(b[0] | (b[1] << 8));
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ox::media;
    static const std::string dir = FuzzDir("fuzz_media_detail") + "/recordings";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    CNoDisk disk;
    RecorderSettings settings;
    settings.directory = dir;
    settings.minFreeBytes = 0;
    uint64_t packets = 0;
    {
        CRecorder recorder(
            settings, [](uint32_t, uint32_t, const std::string&) {}, [](const std::string&) {},
            [](const std::string&) { return UINT64_MAX; }, &disk);
        if (!recorder.Startup())
            return 0;
        Reader in{data, size};
        uint16_t n = 0;
        const uint8_t* bytes = nullptr;
        if (!in.Length(n) || !in.Take(n, bytes))
            return 0;
        std::vector<uint8_t> params(bytes, bytes + n);
        KeptEvent p;
        p.sourceId = 0x00530001;
        p.classes = EVT_VIDEO;
        p.type = VDZ_MEDIA_TYPE_PARAMS;
        p.data = params.data();
        p.length = n;
        recorder.Handle(p);
        const uint8_t* detail = nullptr;
        while (packets < 64 && in.Take(sizeof(_MediaPacketDetail), detail) && in.Length(n) &&
               in.Take(n, bytes)) {
            std::vector<uint8_t> payload(bytes, bytes + n);
            KeptEvent e;
            e.sourceId = 0x00530001;
            e.classes = EVT_VIDEO;
            e.type = VDZ_MEDIA_TYPE_PACKET;
            std::memcpy(e.detail.bytes, detail, sizeof e.detail.bytes);
            e.data = payload.empty() ? nullptr : payload.data();
            e.length = n;
            recorder.Handle(e);
            ++packets;
        }
        recorder.Finish();
        const RecorderCounts& c = recorder.Counts();
        if (c.frames + c.skipped + c.lost > packets)
            std::abort();
    }
    std::filesystem::remove_all(dir, ec);
    return 0;
}
