// libFuzzer target: a playback request's payload, as any plugin may post
// it. The player answers each with exactly one PLAY_END, VDZ_PLAY_BAD for
// every payload that is no request, and never reads past the payload.
#include "fuzzdir.h"
#include "player.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

ox::media::CSegmentIndex& Index() {
    static ox::media::CSegmentIndex index(FuzzDir("fuzz_play_request"));
    return index;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ox::media;
    // A copy of exactly the payload's bytes, so a read past them is caught.
    uint8_t* payload = size ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
    if (size)
        std::memcpy(payload, data, size);
    int ends = 0;
    uint32_t status = 0;
    std::atomic<bool> stop{false};
    CPlayer player(
        Index(),
        [&](uint32_t type, const void* reply, uint32_t length, const _MediaPacketDetail*) {
            if (type == VDZ_MEDIA_TYPE_PLAY_END && length == sizeof(_MediaPlayEnd)) {
                _MediaPlayEnd end;
                std::memcpy(&end, reply, sizeof end);
                status = end.status;
                ++ends;
            }
            return EVR_OK;
        },
        [](const std::string&) {}, stop);
    std::string why;
    const bool wellFormed = player.Serve(payload, uint32_t(size), why);
    _MediaPlayRequest req;
    std::string why2;
    if (ends != 1 || wellFormed != ParsePlayRequest(payload, uint32_t(size), req, why2) ||
        (status == VDZ_PLAY_BAD) == wellFormed || why.empty() != wellFormed)
        std::abort();
    std::free(payload);
    return 0;
}
