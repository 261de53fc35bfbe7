// JournalSocket: takes the journal's socket (/run/systemd/journal/socket)
// for a test's duration, as journald would listen on it, and collects the
// entries that reach it. Test thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vdztest {

// One journal entry: its fields, as the native protocol carries them.
using JournalEntry = std::map<std::string, std::string>;

// Parses one datagram of the native protocol ("NAME=value\n", or "NAME\n",
// a 64-bit little-endian length, the value and "\n"); false when it is not
// in that form.
bool ParseJournalEntry(const std::string& datagram, JournalEntry& entry);

class JournalSocket {
public:
    // With bListen, binds the socket; without, only makes sure there is none
    // (so that a plugin finds no journal). A socket already there is moved
    // aside and put back by the destructor.
    explicit JournalSocket(bool bListen = true);
    ~JournalSocket();
    JournalSocket(const JournalSocket&) = delete;
    JournalSocket& operator=(const JournalSocket&) = delete;

    // Everything received so far, in arrival order.
    const std::vector<JournalEntry>& Entries();
    std::string Dump();

private:
    int m_Fd = -1;
    bool m_bMovedAside = false;
    bool m_bMadeDir = false;
    std::vector<JournalEntry> m_Entries;
};

} // namespace vdztest
