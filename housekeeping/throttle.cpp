// Memory throttling: the flag that live-stream admission obeys, the reports
// of a low-memory episode and the memory status document. Called on the
// scheduler thread only, which alone writes m_bThrottling and
// m_LastLowMemory.
#include "housekeeping/housekeeping.h"

#include <cstdint>
#include <tinyxml.h>

namespace {

// Memory has to stay normal this long after the last low reading before
// the episode is reported over.
constexpr int64_t kRecoverySeconds = 60;

} // namespace

void CHousekeeping::Alarm(long now) {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("Rook");
    document.LinkEndChild(root);
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", static_cast<int>(PLUGIN_ID_CORE));
    memory->SetAttribute("Throttling", m_bThrottling.load() ? 1 : 0);
    memory->SetAttribute("Time", static_cast<int>(now));
    root->LinkEndChild(memory);
    BroadcastXML(document, EVT_ALARM);
}

void CHousekeeping::Throttle(bool low, long now) {
    // Seconds are 32-bit on the appliance; keep them so everywhere.
    const int32_t time = static_cast<int32_t>(now);
    // The flag follows every probe; the reports cover whole episodes.
    m_bThrottling = low;
    if (low) {
        if (m_LastLowMemory == 0) {
            Log(wxT("available system memory is low, throttling video"));
            Alarm(time);
        }
        m_LastLowMemory = time;
        return;
    }
    // Signed and wide: a clock set back stays short of the delay, and no
    // difference of two 32-bit times overflows.
    if (m_LastLowMemory != 0 &&
        static_cast<int64_t>(time) - static_cast<int64_t>(m_LastLowMemory) >= kRecoverySeconds) {
        Log(wxT("available system memory ok, not throttling video"));
        Alarm(m_LastLowMemory);
        m_LastLowMemory = 0;
    }
}
