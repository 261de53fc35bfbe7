// The core's own events: XML documents and log lines, posted from the core's
// ID through PluginEvent. Called on the main thread during Start and on the
// scheduler thread.
#include "bus/eventbus.h"
#include "bus/parms.h"

#include <cstring>
#include <string>
#include <tinyxml.h>

namespace {

void PostFromCore(CEventBus& core, const char* data, size_t length, uint32_t classes,
                  uint32_t type) {
    _EventParmsIn in = ox::MakeParms<_EventParmsIn>();
    in.length = static_cast<uint32_t>(length);
    in.data = length ? const_cast<char*>(data) : nullptr;
    in.sourceId = PLUGIN_ID_CORE;
    in.classes = classes;
    in.type = type;
    _EventParmsOut out = ox::MakeParms<_EventParmsOut>();
    core.PluginEvent(&in, &out);
}

} // namespace

void CEventBus::BroadcastXML(const TiXmlDocument& document, unsigned long eventClass) {
    std::string text;
    text << document;
    PostFromCore(*this, text.data(), text.size(), static_cast<uint32_t>(eventClass), EVT_TYPE_XML);
}

int CEventBus::Log(const wxString& text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    return Log(bytes.data(), bytes.length());
}

int CEventBus::Log(const char* bytes, size_t length) {
    PostFromCore(*this, bytes, length, EVT_LOG, EVT_TYPE_TEXT);
    return 0;
}
