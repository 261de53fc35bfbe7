// vuDezovaApp: process entry, command line, single-instance guard, and the
// choice between the console run and the daemon run. Main thread only.
#pragma once

#include "app/instanceguard.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filename.h>

class dvrcore;

// The application's owning pointer to the core; null outside OnInit..OnExit.
extern dvrcore* g_Service;
extern const wxCmdLineEntryDesc cmdlineDesc[];

class vuDezovaApp : public wxAppConsole {
public:
    vuDezovaApp();

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    // The two run modes; each returns the process exit status.
    int RunConsole();
    int RunDaemon(); // app/daemon.cpp

    CInstanceGuard m_SingleInstance;
    wxFileName m_FileName;
    bool m_bDebug;
    bool m_bVersion; // --version: print it, start nothing
};
