// vuDezovaApp start-up, console run and exit; main thread only.
#include "app/app.h"

#include "app/daemon.h"
#include "host/dvrcore.h"
#include "host/version.h"
#include "os/os.h"
#include "os/thread.h"

#include <libdaemon/dsignal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <unistd.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

dvrcore* g_Service = nullptr;

const wxCmdLineEntryDesc cmdlineDesc[] = {
    {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_PARAM_OPTIONAL},
    // Hidden, so the usage text stays as it was.
    {wxCMD_LINE_SWITCH, nullptr, "version", "print the version", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_HIDDEN},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
};

vuDezovaApp::vuDezovaApp()
    : m_SingleInstance("vuDezova", "/tmp"), m_bDebug(false), m_bVersion(false) {
    m_FileName.Clear();
}

void vuDezovaApp::OnInitCmdLine(wxCmdLineParser& parser) {
    wxAppConsole::OnInitCmdLine(parser);
    parser.SetDesc(cmdlineDesc);
}

bool vuDezovaApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    if (!wxAppConsole::OnCmdLineParsed(parser))
        return false;
    m_bDebug = parser.Found("debug");
    m_bVersion = parser.Found("version");
    if (m_bVersion)
        return true;
    // Another user's file, a link or anything but our own plain file in the
    // guard's place: a core may run behind it, so none starts.
    if (m_SingleInstance.IsForeign()) {
        wxLogError("the single-instance file %s is not a plain file of this user's with mode "
                   "0600; not starting",
                   m_SingleInstance.Path());
        return false;
    }
    // A daemon whose guard was removed by hand still has its PID file.
    if (m_SingleInstance.IsAnotherRunning() || ox::RunningDaemon() != 0) {
        wxLogError(_("vuDezova is already running.  Stop vuDezova first."));
        return false;
    }
    return true;
}

bool vuDezovaApp::OnInit() {
    if (!wxAppConsole::OnInit())
        return false;
    if (m_bVersion)
        return true;
    // Before the plugins load and their threads take heaps of their own.
    if (!ox::TuneAllocator())
        wxLogWarning("malloc refused the core's thresholds; its defaults stay");
    const wxString arg0 = argc > 0 ? wxString(argv[0]) : wxString();
    m_FileName.Assign(arg0, wxPATH_NATIVE);
    // Only a bare name was found through PATH; a relative path with a
    // directory part is relative to the current directory, as exec took it.
    if (!wxIsAbsolutePath(m_FileName.GetFullPath()) && arg0.Find('/') == wxNOT_FOUND) {
        wxPathList paths;
        paths.AddEnvList("PATH");
        m_FileName = paths.FindAbsoluteValidPath(arg0);
    }
    m_FileName.Normalize(wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE |
                             wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT,
                         wxEmptyString, wxPATH_NATIVE);
    wxSetWorkingDirectory(ox::WorkingDirectory(m_FileName));
    g_Service = new dvrcore(m_FileName);
    return true;
}

int vuDezovaApp::OnRun() {
    if (m_bVersion) {
        std::printf("vuDezova %s\n", ox::GetVersion());
        return 0;
    }
    return m_bDebug ? RunConsole() : RunDaemon();
}

int vuDezovaApp::OnExit() {
    if (g_Service) {
        delete g_Service;
    }
    g_Service = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    // The leak check at exit stops every thread, and one still on its way
    // out of a detached plugin thread can crash it. A moment for them; one
    // that never ends is the stop's to report, not this wait's.
    for (int i = 0; i < 100 && ox::ThreadsInProcess() > 1; ++i)
        usleep(5000);
#endif
    return wxAppConsole::OnExit();
}

namespace {

// Waits for a key, for the end of standard input or, when signals is set,
// for SIGINT or SIGTERM through libdaemon's signal pipe.
void WaitForKeyOrSignal(bool signals) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals ? daemon_signal_fd() : -1, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        const int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[0].revents != 0) {
            std::getchar();
            return;
        }
        if (fds[1].revents != 0) {
            const int sig = daemon_signal_next();
            if (sig == SIGINT || sig == SIGTERM || sig <= 0)
                return;
        }
    }
}

} // namespace

int vuDezovaApp::RunConsole() {
    std::fputs("starting the core...\n", stdout);
    std::fflush(stdout);
    // Ctrl-C and a plain kill stop the core in order, as the key does,
    // rather than ending the process with the plugins' data unsaved.
    const bool signals = daemon_signal_init(SIGINT, SIGTERM, 0) == 0;
    int status = 0;
    if (!g_Service->Start()) {
        wxLogError(_("Core did not start."));
        status = 1;
    } else {
        std::fputs("\npress any key to stop the core\n\n", stdout);
        std::fflush(stdout);
        WaitForKeyOrSignal(signals);
        std::fputs("\nstopping the core...\n\n", stdout);
        std::fflush(stdout);
        g_Service->Stop();
    }
    if (signals)
        daemon_signal_done();
    return status;
}
