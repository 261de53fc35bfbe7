// The daemon run's wait for a stop signal; main thread of the background
// process (and tests that drive it in a process of their own).
#pragma once

#include <sys/types.h>
#include <wx/filename.h>

namespace ox {

// The directory the core writes its documents into and every relative file
// name of the system is taken from: systemd's StateDirectory= when the unit
// gives one (STATE_DIRECTORY), else the executable's own directory.
wxString WorkingDirectory(const wxFileName& executable);

// The PID the daemon's PID file names; 0 when there is none or it holds
// anything but a decimal PID.
pid_t PidFilePid();
// The PID of a live daemon named by the PID file, other than the calling
// process; 0 if none.
pid_t RunningDaemon();

// Whether a signal number ends the wait: SIGINT, SIGQUIT and SIGTERM.
bool IsStopSignal(int sig);

// Waits on libdaemon's signal pipe (daemon_signal_init must have succeeded)
// until a stop signal arrives, or until the wait or the pipe fails. Logs
// each signal it takes, and the failure.
void WaitForStopSignal();

} // namespace ox
