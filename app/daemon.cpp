// The daemon run. The invoking process forks, waits for the background
// process's start-up status and ends with it; the background process sends
// its log to the system log, runs the core until a termination signal and
// stops it in order. Main thread of each process.
#include "app/daemon.h"

#include "app/app.h"
#include "app/syslog.h"
#include "host/dvrcore.h"
#include "host/version.h"

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

namespace {

// Names the PID file and the system-log entries.
const char kIdentity[] = "ruvedudivo";
const int kStatusTimeoutSeconds = 60;

// Start-up status sent to the invoking process.
enum {
    STATUS_RUNNING = 0,
    STATUS_NO_PID_FILE = 1,
    STATUS_NO_SIGNALS = 2,
    STATUS_NO_CORE = 3,
};

// systemd's RuntimeDirectory= (RUNTIME_DIRECTORY) holds the PID file when
// the unit gives one: a service user cannot create files in /run itself.
// Without it, the library's default.
const char* PidFilePath() {
    static char path[4096];
    const char* dir = getenv("RUNTIME_DIRECTORY");
    if (dir == nullptr || dir[0] != '/' || std::strchr(dir, ':') != nullptr)
        return daemon_pid_file_proc_default();
    const int n = std::snprintf(path, sizeof path, "%s/%s.pid", dir, kIdentity);
    return n > 0 && static_cast<size_t>(n) < sizeof path ? path : daemon_pid_file_proc_default();
}

void NamePidFile() {
    daemon_pid_file_ident = kIdentity;
    daemon_pid_file_proc = PidFilePath;
}

} // namespace

namespace ox {

wxString WorkingDirectory(const wxFileName& executable) {
    const char* state = getenv("STATE_DIRECTORY");
    if (state != nullptr && state[0] == '/')
        return wxString(state, std::strcspn(state, ":"));
    return executable.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
}

pid_t PidFilePid() {
    NamePidFile();
    const char* path = daemon_pid_file_proc();
    const int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0)
        return 0;
    char text[16];
    const ssize_t length = read(fd, text, sizeof text);
    close(fd);
    // Decimal digits and a line feed, as libdaemon writes it.
    long pid = 0;
    ssize_t i = 0;
    for (; i < length && i < 10 && text[i] >= '0' && text[i] <= '9'; ++i)
        pid = pid * 10 + (text[i] - '0');
    if (i == 0 || i == length || text[i] != '\n' || pid > 0x7fffffff)
        return 0;
    return static_cast<pid_t>(pid);
}

pid_t RunningDaemon() {
    const pid_t pid = PidFilePid();
    if (pid <= 0 || pid == getpid() || (kill(pid, 0) != 0 && errno != EPERM))
        return 0;
    return pid;
}

bool IsStopSignal(int sig) {
    const unsigned bit = static_cast<unsigned>(sig);
    return bit <= 15 && ((0x800Cu >> bit) & 1u) != 0;
}

// poll rather than select: no descriptor set to overrun, whatever the pipe's
// descriptor number.
void WaitForStopSignal() {
    pollfd pipe = {daemon_signal_fd(), POLLIN, 0};
    for (;;) {
        pipe.revents = 0;
        int ready = poll(&pipe, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && (pipe.revents & POLLNVAL)) {
            ready = -1;
            errno = EBADF; // what select reports for a descriptor not open
        }
        if (ready < 0) {
            wxLogSysError("select() failed.");
            return;
        }
        const int sig = daemon_signal_next();
        if (sig <= 0) {
            wxLogSysError("daemon_signal_next() failed.");
            return;
        }
        if (IsStopSignal(sig)) {
            wxLogMessage("Received signal %i, Exiting...", sig);
            return;
        }
        wxLogWarning("Received signal %i but did nothing with it.", sig);
    }
}

} // namespace ox

int vuDezovaApp::RunDaemon() {
    NamePidFile();
    // The library logs its own failures too (the PID file's, for one), and
    // reopens the system log to do so: under the same identity, please.
    daemon_log_ident = kIdentity;
    daemon_retval_init();
    const pid_t pid = daemon_fork();
    if (pid < 0) {
        const int error = errno;
        daemon_retval_done();
        return error;
    }
    if (pid > 0) {
        // The guard goes with the core: the background process holds it
        // from now on and removes it when it ends.
        m_SingleInstance.HandOver(pid);
        const int status = daemon_retval_wait(kStatusTimeoutSeconds);
        if (status < 0) {
            wxLogError(_("Timeout waiting for service to signal that it is running."));
            wxLogError(_(
                "Please verify that the service is responding by connecting to it with a client."));
            return 255;
        }
        if (status != STATUS_RUNNING) {
            // The background process is ending: the guard goes with this one.
            m_SingleInstance.HandOver(getpid());
            wxLogError("Daemon returned %i", status);
        }
        return status;
    }

    // The background process.
    umask(022);
    wxSetWorkingDirectory(ox::WorkingDirectory(m_FileName));
    delete wxLog::SetActiveTarget(new wxLogSyslog(kIdentity));
    // Not a stop signal, and its default action would end the process
    // without stopping the plugins and leave the PID file behind.
    std::signal(SIGHUP, SIG_IGN);

    bool bPidFile = false;
    if (daemon_pid_file_create() < 0) {
        wxLogSysError("Could not create PID file");
        daemon_retval_send(STATUS_NO_PID_FILE);
    } else {
        bPidFile = true;
        if (daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, 0) < 0) {
            wxLogSysError("Could not register signal handlers");
            daemon_retval_send(STATUS_NO_SIGNALS);
        } else if (!g_Service->Start()) {
            wxLogSysError("Service routine did not start.");
            daemon_retval_send(STATUS_NO_CORE);
        } else {
            wxLogMessage("Successfully started version %s", ox::GetVersion());
            daemon_retval_send(STATUS_RUNNING);
            ox::WaitForStopSignal();
        }
    }

    g_Service->Stop();
    // The invoking process has taken the first status; this one reaches
    // no one.
    daemon_retval_send(-1);
    daemon_signal_done();
    // Only our own: with ours removed by hand, the file may name another
    // daemon by now.
    if (bPidFile && ox::PidFilePid() == getpid())
        daemon_pid_file_remove();
    wxLogMessage("Done");
    return 0;
}
