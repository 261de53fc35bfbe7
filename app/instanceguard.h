// CInstanceGuard: the single-instance file, one core per machine. The file
// holds the PID of the process that runs the core; the daemon's invoking
// process hands it to its background process, so the guard lasts as long as
// the core runs, whichever way it was started. Main thread only.
#pragma once

#include <string>
#include <sys/types.h>

class CInstanceGuard {
public:
    // Takes the guard dir/name unless a live process holds it. A file that a
    // dead process left is taken over; one this user does not own, or that
    // is not a plain file of mode 0600 (a link, a directory, a FIFO), is
    // neither trusted, followed nor touched, and the start is to be refused
    // (IsForeign).
    CInstanceGuard(const char* name, const char* dir);
    // Removes the file only if it is still the one this object created and
    // names the calling process.
    ~CInstanceGuard();
    CInstanceGuard(const CInstanceGuard&) = delete;
    CInstanceGuard& operator=(const CInstanceGuard&) = delete;

    bool IsAnotherRunning() const;
    // True when the file in the guard's place is not one a core of this
    // user made: then nobody can tell whether a core runs.
    bool IsForeign() const { return m_bForeign; }
    const std::string& Path() const { return m_Path; }
    // Writes pid into the file: from now on that process holds the guard
    // (and removes the file when it ends). Does nothing if this object did
    // not take the guard.
    void HandOver(pid_t pid);

private:
    bool Create();
    std::string m_Path;
    int m_Fd = -1;      // the file this object created; -1 if none
    pid_t m_Holder = 0; // the live process that holds the guard, if another
    bool m_bForeign = false;
};
