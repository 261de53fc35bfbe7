// The dispatcher's watchdog; its passes run on the scheduler thread.
#include "housekeeping/watchdog.h"

#include "bus/dispatcher.h"
#include "housekeeping/housekeeping.h"

#include <wx/log.h>
#include <wx/thread.h>

namespace {

// Messages of threads other than the main one wait for the main thread to
// flush them, which a daemon waiting for a signal does not do: this one goes
// out at once, to the target the main thread logs to (whose targets are
// safe to share).
void WarnNow(const wxString& text) {
    // Where the framework was not set up (tests) every thread counts as
    // its main one.
    if (wxThread::IsMain()) {
        wxLogWarning("%s", text);
        return;
    }
    wxLog* const target = wxLog::GetActiveTarget();
    if (target == nullptr)
        return;
    wxLog* const old = wxLog::SetThreadActiveTarget(target);
    wxLogWarning("%s", text);
    wxLog::SetThreadActiveTarget(old);
}

void Report(const CHousekeeping& core, const char* format, const CCallWatch::CSlow& slow) {
    // The list does not change while the scheduler runs.
    const size_t index = CCallWatch::IndexOf(slow.what);
    if (index >= core.Plugins().size())
        return;
    const PLUGININFO& plugin = core.Plugins()[index];
    WarnNow(wxString::Format(format, wxString(plugin.fileName.c_str(), *wxConvFileName),
                             static_cast<unsigned long>(plugin.loadOut.id),
                             CCallWatch::EntryName(slow.what),
                             static_cast<double>(slow.elapsedMs) / 1000));
}

} // namespace

namespace ox {

void WatchDispatcherCalls(CHousekeeping& core, int64_t nowMs) {
    // The dispatcher outlives the scheduler.
    EventHandlerThread* handler = core.EventHandler();
    if (handler == nullptr)
        return;
    const CCallWatch::CSlow slow = handler->Watch().Look(nowMs, core.SlowCallMs());
    if (slow.kind == CCallWatch::CSlow::kReturned)
        Report(core, "plugin %s ID 0x%08lX returned from %s after %.1f s", slow);
    else if (slow.kind == CCallWatch::CSlow::kInside)
        Report(core, "plugin %s ID 0x%08lX has been in %s for %.1f s", slow);
}

} // namespace ox
