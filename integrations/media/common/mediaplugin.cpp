// The media plugins' shared entry-point glue (see mediaplugin.h).
#include "mediaplugin.h"

#include "avglue.h"
#include "pluginglue.h"

#include <dlfcn.h>

namespace ox::media {

bool PinThisLibrary() {
    // Each plugin links its own copy of this function: its address names
    // the plugin's file.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&PinThisLibrary), &info) == 0 ||
        info.dli_fname == nullptr)
        return false;
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    return handle != nullptr && dlclose(handle) == 0;
}

_LoadParmsOut& CMediaPlugin::Load(void* in, void* out) {
    m_Post = static_cast<_LoadParmsIn*>(in)->eventCallback;
    if (!SetUpFfmpeg(m_Post, m_Id))
        Log("cannot keep the FFmpeg libraries loaded; they are unloaded with the plugin");
    auto& answer = *static_cast<_LoadParmsOut*>(out);
    answer.id = m_Id;
    return answer;
}

void CMediaPlugin::Log(const std::string& text) const {
    ox::integ::PostLog(m_Post, m_Id, std::string(m_pName) + ": " + text);
}

_EventParmsIn CMediaPlugin::Event(uint32_t classes, uint32_t type, const void* data,
                                  uint32_t length) const {
    return vdz_event(m_Id, classes, type, data, length);
}

int32_t CMediaPlugin::Post(_EventParmsIn& in) const { return vdz_post(m_Post, &in); }

} // namespace ox::media
