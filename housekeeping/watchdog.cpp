// The dispatcher's watchdog; its passes run on the scheduler thread.
#include "housekeeping/watchdog.h"

#include "bus/dispatcher.h"
#include "host/dvrcore.h"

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

} // namespace

void CSlowCallWatch::Pass(int64_t nowMs) {
    // The dispatcher outlives the scheduler.
    const EventHandlerThread* handler = m_Core.m_pEventHandler;
    if (handler == nullptr)
        return;
    const CCallWatch& watch = handler->m_Watch;
    const uint32_t seq = watch.Seq();
    if (seq != m_Seq) {
        if (m_bReported)
            Report("plugin %s ID 0x%08lX returned from %s after %.1f s", nowMs - m_SinceMs);
        m_Seq = seq;
        m_SinceMs = nowMs;
        m_NextWarnMs = m_Core.m_SlowCallMs.load();
        m_bReported = false;
        return;
    }
    // Odd: inside a call.
    if ((seq & 1) == 0 || nowMs - m_SinceMs < m_NextWarnMs)
        return;
    if (!m_bReported) {
        m_What = watch.WhatNow();
        // Read between two equal counts, it is this call's.
        if (watch.Seq() != seq)
            return;
        m_bReported = true;
    }
    Report("plugin %s ID 0x%08lX has been in %s for %.1f s", nowMs - m_SinceMs);
    m_NextWarnMs *= 2;
}

void CSlowCallWatch::Report(const char* format, int64_t elapsedMs) {
    // The list does not change while the scheduler runs.
    const size_t index = m_What >> 2;
    if (index >= m_Core.m_Plugins.size())
        return;
    const PLUGININFO& plugin = m_Core.m_Plugins[index];
    WarnNow(wxString::Format(format, wxString(plugin.fileName.c_str(), *wxConvFileName),
                             static_cast<unsigned long>(plugin.loadOut.id),
                             CCallWatch::EntryName(m_What), static_cast<double>(elapsedMs) / 1000));
}
