// CStatusServer: the status page's HTTP server on a thread of its own. It
// serves the page, the JSON document, the metrics text and a server-sent
// event stream from a CBusView that the dispatcher thread feeds.
// Start and Stop are called on the main thread (Open, Close).
#pragma once

#include "busview.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ox::integ {

class CStatusServer {
public:
    explicit CStatusServer(CBusView& view) : m_View(view) {}
    ~CStatusServer() { Stop(); }
    // Binds and starts serving; false with `error` set when it cannot listen.
    bool Start(const std::string& address, int port, std::string& error);
    // Ends the thread and closes every connection; safe to call twice.
    void Stop();

private:
    struct Client {
        int fd = -1;
        std::string in;   // request bytes so far
        std::string out;  // bytes still to send
        bool sse = false;
        bool closeWhenSent = false;
        int64_t acceptedMs = 0;
    };
    void Run();
    void Accept();
    void Answer(Client& c);
    bool Flush(Client& c); // false when the client is gone
    CBusView& m_View;
    int m_Listen = -1;
    int m_Wake[2] = {-1, -1};
    std::thread m_Thread;            // started and joined on the main thread
    std::vector<Client> m_Clients;   // the server thread only
    uint64_t m_SentVersion = 0;      // the server thread only
};

// The page, the JSON and the metrics, as the server sends them.
std::string StatusPage(const BusSnapshot& s);

} // namespace ox::integ
