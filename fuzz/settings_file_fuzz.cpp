// libFuzzer target: a plugin's settings file, through the SDK's reader.
// Whatever the bytes, the parse ends with entries or a bad line, every
// getter returns its default or a value within its range, and done frees
// everything (the sanitizers see the rest).
#include "vudezova-settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Quiet(void*, const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct vdz_settings s;
    vdz_settings_init(&s, "fuzz", nullptr, 0x10000);
    s.log = &Quiet;
    vdz_settings_parse(&s, reinterpret_cast<const char*>(data), size);
    const int fps = vdz_settings_int(&s, "fps", 25, 1, 1000);
    if (fps < 1 || fps > 1000)
        std::abort();
    const char* text = vdz_settings_text(&s, "directory", "recordings", 1, 64);
    if (text == nullptr || std::strlen(text) < 1 || std::strlen(text) > 64)
        std::abort();
    vdz_settings_text(&s, "host", "127.0.0.1", 0, 255);
    vdz_settings_int(&s, "port", 1883, 1, 65535);
    vdz_settings_done(&s);
    return 0;
}
