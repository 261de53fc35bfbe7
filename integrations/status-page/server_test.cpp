// The status page's HTTP server on a loopback port, driven by raw-socket
// clients: hostile request shapes, pipelining, bounded documents, event
// streams that must not lock anyone out, basic authentication and TLS.
#include "routes.h"
#include "server.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ox::integ;
using namespace std::chrono_literals;

namespace {

// Runs CStatusServer on real sockets and checks what comes back. Requests are written as raw
// bytes, so broken ones can be sent too, and small helpers connect, send, read and take the
// responses apart. The fixture owns a bus view and a server on it; tests put lines straight into
// the view, so no bus is needed, and call Serve before they connect, since that sets the port. The
// last test goes without a listener and hands the server one end of a socket pair.
int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives up quietly when the server has closed early, as it may while refusing a request; the test
// then judges by what it reads. MSG_NOSIGNAL keeps such a send from killing the process with
// SIGPIPE.
void SendAll(int fd, const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += size_t(n);
    }
}

// Reads until the peer closes, `enough` says stop, or nothing comes for
// `quietMs`.
template <class F> std::string ReadUntil(int fd, F enough, int quietMs = 5000) {
    std::string in;
    char buf[65536];
    // Asked before each read, the first time with an empty string. The poll limit applies to one
    // silence, not to the whole read, so a peer that keeps sending can hold this longer than
    // quietMs.
    while (!enough(in)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, size_t(n));
    }
    return in;
}
// With a condition that is never met, this returns when the server closes or goes quiet. Most
// requests therefore carry "Connection: close"; without it a kept-alive connection costs the full
// quiet time.
std::string ReadAll(int fd, int quietMs = 5000) {
    return ReadUntil(
        fd, [](const std::string&) { return false; }, quietMs);
}

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// One response from `in` at `pos` (Content-Length or chunked); advances pos.
bool ParseResponse(const std::string& in, size_t& pos, Response& r) {
    // The blank line must have arrived, or the headers are incomplete and nothing is parsed.
    size_t end = in.find("\r\n\r\n", pos);
    if (end == std::string::npos || in.compare(pos, 9, "HTTP/1.1 ") != 0)
        return false;
    // Clears whatever a reused Response still holds from an earlier parse.
    r = Response{};
    // Nine characters make up "HTTP/1.1 ", so the number starts right behind them, and atoi stops
    // at the space after it: "404 Not Found" gives 404.
    r.status = std::atoi(in.c_str() + pos + 9);
    // Starts behind the status line. The last header ends where the blank line begins, so next
    // equals end there and line moves past it, which ends the loop.
    for (size_t line = in.find("\r\n", pos) + 2; line < end;) {
        size_t next = in.find("\r\n", line);
        std::string h = in.substr(line, next - line);
        size_t colon = h.find(':');
        std::string name = h.substr(0, colon);
        for (char& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
        line = next + 2;
    }
    pos = end + 4;
    if (r.headers.count("content-length")) {
        size_t n = std::stoul(r.headers["content-length"]);
        // A body shorter than announced counts as no response, so a cut-off answer fails the test.
        if (in.size() < pos + n)
            return false;
        r.body = in.substr(pos, n);
        pos += n;
        return true;
    }
    if (r.headers["transfer-encoding"] == "chunked") {
        for (;;) {
            size_t eol = in.find("\r\n", pos);
            if (eol == std::string::npos)
                return false;
            // Chunk sizes are hexadecimal: "1a" announces 26 bytes, followed by a line break that
            // is skipped as well. The chunk of size zero ends the body, and its closing line break
            // must be there too.
            size_t n = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
            if (in.size() < eol + 2 + n + 2)
                return false;
            r.body += in.substr(eol + 2, n);
            pos = eol + 2 + n + 2;
            if (n == 0)
                return true;
        }
    }
    // With neither a length nor chunks, the body is whatever came before the connection closed.
    r.body = in.substr(pos);
    pos = in.size();
    return true;
}

// An answer that cannot be parsed leaves the status at 0 unless its status line was already read,
// so a silent close differs from each HTTP status a test names.
Response Get(int port, const std::string& request) {
    int fd = Connect(port);
    SendAll(fd, request);
    std::string in = ReadAll(fd);
    close(fd);
    Response r;
    size_t pos = 0;
    ParseResponse(in, pos, r);
    return r;
}

// True when Debian's Python reads `text` as JSON.
bool ValidJson(const std::string& text) {
    vdztest::TempDir dir;
    vdztest::WriteFile(dir / "doc.json", text);
    // The path reaches Python as an argument, and json.load raises an error on bad input, which
    // gives an exit code other than zero.
    const std::string cmd = "/usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " +
                            (dir / "doc.json").string();
    return std::system(cmd.c_str()) == 0;
}

class StatusServerTest : public ::testing::Test {
protected:
    void Serve(ServerOptions o = {}) {
        // Overrides the address and port a test may have set. Port 0 takes any free one, so test
        // runs side by side do not collide.
        o.address = "127.0.0.1";
        o.port = 0;
        std::string error;
        // A failed assertion here leaves Serve but not the calling test, which then goes on with
        // port 0.
        ASSERT_TRUE(m_Server.Start(o, error)) << error;
        m_Port = m_Server.Port();
    }
    // Declared before the server and therefore destroyed after it, as the server's threads use the
    // view until the server's destructor has stopped them.
    CBusView m_View{1000};
    CStatusServer m_Server{m_View};
    int m_Port = 0;
};

// Each row is sent as it stands on a fresh connection; the server must
// answer with the status given and, when named, a body containing `body`.
TEST_F(StatusServerTest, AnswersEveryRequestShape) {
    Serve();
    // Gives the status document a text that the rows can look for.
    m_View.OnLog(7, "hello", 1000);
    const std::string port = std::to_string(m_Port);
    const struct {
        const char* what;
        std::string request;
        int status;
        const char* body;
    } rows[] = {
        {"origin form", "GET /status.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200,
         "\"hello\""},
        {"bare line feeds", "GET /status.json HTTP/1.1\nHost: a\nConnection: close\n\n", 200,
         "\"hello\""},
        {"absolute form",
         "GET http://127.0.0.1:" + port +
             "/status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Connection: close\r\n\r\n",
         200, "\"hello\""},
        {"absolute form, upper-case scheme, query",
         "GET HTTP://h/metrics?x=1 HTTP/1.1\r\nHost: h\r\n"
         "Connection: close\r\n\r\n",
         200, "process_resident_memory_bytes"},
        {"absolute form without a path",
         "GET http://h HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200, "<!DOCTYPE html>"},
        {"HTTP/1.0 without a host", "GET /metrics HTTP/1.0\r\n\r\n", 200, "vudezova_build_info"},
        {"unknown path", "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404,
         nullptr},
        {"path that climbs",
         "GET /../../etc/passwd HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404, nullptr},
        {"a body where none belongs",
         "POST /status.json HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
         "Connection: close\r\n\r\nhello",
         405, nullptr},
        {"unknown method", "BREW / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 405, nullptr},
        {"headers beyond the memory limit",
         "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(40000, 'x') + "\r\n\r\n", 431, nullptr},
    };
    for (const auto& row : rows) {
        // Get reads until the connection closes, which is why rows that expect it to stay open
        // otherwise ask for the close themselves.
        Response r = Get(m_Port, row.request);
        EXPECT_EQ(r.status, row.status) << row.what;
        if (row.body) {
            EXPECT_NE(r.body.find(row.body), std::string::npos) << row.what << ": " << r.body;
        }
        // A refusal of the method has to name the ones that are allowed; Route sets them.
        if (row.status == 405) {
            EXPECT_EQ(r.headers["allow"], "GET, HEAD") << row.what;
        }
    }
    // Bytes that are no request at all get no answer but a closed connection.
    for (std::string junk : {std::string("\0\1\2\3\r\n\r\n", 8), std::string("\r\n\r\n\r\n"),
                             std::string("GET\r\n\r\n")}) {
        // The first string is built with an explicit length of 8, because it begins with a zero
        // byte that would otherwise end it at once.
        int fd = Connect(m_Port);
        SendAll(fd, junk);
        // One second instead of five, since the server may sit waiting for the rest of a request,
        // and that wait would be paid for each string.
        std::string in = ReadAll(fd, 1000);
        close(fd);
        EXPECT_EQ(in.find("200 OK"), std::string::npos) << in;
    }
}

// A second request sent before the first, large, response is read gets
// its own answer after the whole of the first, however slowly it is read.
TEST_F(StatusServerTest, PipelinedRequestsGetWholeResponses) {
    Serve();
    // Makes the first response large. The view keeps up to 1000 lines of at most 512 bytes, so as
    // much as 512,000 bytes of text before any escaping.
    for (int i = 0; i < 1000; ++i)
        m_View.OnLog(1, std::string(60000, '<'), 1000 + i);
    int fd = Connect(m_Port);
    // Both requests go out in one piece. The first leaves the connection open for the second, and
    // the second asks for the close that ends the read loop below.
    SendAll(fd, "GET /status.json HTTP/1.1\r\nHost: a\r\n\r\n"
                "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(300ms); // let the server fill every buffer first
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        in.append(buf, size_t(n));
    close(fd);
    size_t pos = 0;
    Response json, metrics;
    // Parsing moves pos to the end of the first response, which is where the second must begin; a
    // byte lost or mixed in between would make the second parse fail.
    ASSERT_TRUE(ParseResponse(in, pos, json)) << in.substr(0, 200);
    EXPECT_EQ(json.status, 200);
    EXPECT_TRUE(ValidJson(json.body));
    ASSERT_TRUE(ParseResponse(in, pos, metrics)) << in.substr(pos, 200);
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("process_resident_memory_bytes"), std::string::npos);
    // Nothing may follow the second answer.
    EXPECT_EQ(pos, in.size());
}

// Whatever the bus carries, the documents stay small and valid: texts are
// cut, counts capped.
TEST_F(StatusServerTest, DocumentsStayBoundedWhateverIsPosted) {
    Serve();
    const struct {
        const char* what;
        int lines;
        std::string text;
        int sources;
    } rows[] = {
        {"three huge lines of markup", 3, std::string(60000, '<'), 0},
        {"many lines", 5000, "line", 0},
        {"bytes that are not UTF-8", 10, std::string("\xff\xfe\xc3", 3) + std::string(1000, '\x80'),
         0},
        {"cut inside a character", 1, std::string(509, 'a') + "\xe2\x82\xac\xe2\x82\xac", 0},
        {"sources beyond reason", 0, "", 5000},
    };
    for (const auto& row : rows) {
        // A fresh view for each row, so the limits are tested against that row's input alone.
        CBusView view(1000);
        for (int i = 0; i < row.lines; ++i)
            view.OnLog(1, row.text, 1000 + i);
        for (int i = 0; i < row.sources; ++i)
            view.OnFrame(uint32_t(i), true, 1000);
        const BusSnapshot s = view.Snapshot();
        // The limits hold in the snapshot itself, before any JSON is made: 5000 lines have to come
        // out as at most 1000, and 5000 sources as at most 256.
        EXPECT_LE(s.logs.size(), 1000u) << row.what;
        for (const LogLine& l : s.logs)
            EXPECT_LE(l.text.size(), 512u) << row.what;
        EXPECT_LE(s.streams.size(), 256u) << row.what;
        // Calls Route directly, as no socket is needed to look at the document. The sources are
        // built without cameras, so that part is left out.
        const std::string json = Route("GET", "/status.json", StatusSources{view}).body;
        // The bound is 4,194,304 bytes. Even if every byte of 1000 full lines took a six-character
        // escape, the texts would come to 1000 × 512 × 6 = 3,072,000.
        EXPECT_LT(json.size(), 4u << 20) << row.what;
        EXPECT_TRUE(ValidJson(json)) << row.what;
    }
    for (int i = 0; i < 3; ++i)
        m_View.OnLog(1, std::string(60000, '<'), 1000 + i);
    Response r = Get(m_Port, "GET /status.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    // The three lines put 180,000 bytes in, so this limit of 65,536 would be exceeded if they came
    // out uncut.
    EXPECT_LT(r.body.size(), 64u * 1024);
}

// Event streams have their own limit, below the connection limit, so
// clients that hold streams open (reading or not) never lock out the
// ordinary requests; each stream ends after its lifetime.
TEST_F(StatusServerTest, EventStreamsCountAgainstTheirOwnLimitAndExpire) {
    ServerOptions o;
    o.maxConnections = 64;
    o.maxPerAddress = 64; // every client here comes from 127.0.0.1
    o.maxEventStreams = 16;
    o.eventStreamSeconds = 1;
    Serve(o);
    // The status line of a new stream; its socket in `fd` when accepted.
    auto open = [&](int& fd) {
        fd = Connect(m_Port);
        SendAll(fd, "GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
        std::string head = ReadUntil(
            fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 2000);
        head = head.substr(0, head.find("\r\n"));
        if (head != "HTTP/1.1 200 OK")
            close(fd), fd = -1;
        return head;
    };
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < 80; ++i) {
        int fd;
        const std::string status = open(fd);
        if (fd >= 0)
            held.push_back(fd); // never read again
        refused += status == "HTTP/1.1 503 Service Unavailable";
    }
    EXPECT_EQ(held.size(), 16u);
    EXPECT_EQ(refused, 64);
    Response r = Get(m_Port, "GET /status.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);

    // Streams whose clients left make room again; a stream that is read
    // sees updates, and its end after its lifetime.
    for (int fd : held)
        close(fd);
    int fd = -1;
    ASSERT_TRUE(vdztest::WaitUntil([&] { return open(fd), fd >= 0; }));
    m_View.OnLog(3, "news from the bus", 5000);
    const auto started = std::chrono::steady_clock::now();
    std::string in = ReadUntil(fd, [](const std::string& s) {
        return s.find("\r\n0\r\n\r\n") != std::string::npos;
    });
    const auto took = std::chrono::steady_clock::now() - started;
    close(fd);
    EXPECT_NE(in.find("news from the bus"), std::string::npos);
    EXPECT_NE(in.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream did not end";
    EXPECT_LT(took, 3s);
}

// Stopping ends streams whose clients wait, read nothing, or are gone.
TEST_F(StatusServerTest, StopEndsEveryStream) {
    Serve();
    std::vector<int> fds;
    // The first stream is read once, the second is closed by its client, and the other four are
    // never read.
    for (int i = 0; i < 6; ++i) {
        fds.push_back(Connect(m_Port));
        SendAll(fds.back(), "GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    // Waits for a first event, so that at least one stream is known to be running before the test
    // goes on.
    ReadUntil(fds[0], [](const std::string& s) { return s.find("data: ") != std::string::npos; });
    close(fds[1]);
    for (int i = 0; i < 200; ++i)
        m_View.OnLog(1, std::string(500, 'x'), i); // fills the silent ones
    // Longer than the default tick of 500 ms, so the ticker gets to wake the streams and the
    // larger document is on its way when Stop is called.
    std::this_thread::sleep_for(700ms);
    const auto started = std::chrono::steady_clock::now();
    m_Server.Stop();
    // Stop itself gives unfinished streams one second; the rest is slack for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The second socket is closed already, and its number may by now belong to another descriptor.
    for (size_t i = 0; i < fds.size(); ++i)
        if (i != 1)
            close(fds[i]);
}

TEST_F(StatusServerTest, BasicAuthenticationGuardsEveryPath) {
    ServerOptions o;
    o.user = "operator";
    o.password = "s3cret:pw";
    Serve(o);
    auto with = [&](const std::string& path, const std::string& auth) {
        return Get(m_Port, "GET " + path + " HTTP/1.1\r\nHost: a\r\n" +
                               (auth.empty() ? "" : "Authorization: " + auth + "\r\n") +
                               "Connection: close\r\n\r\n");
    };
    const struct {
        const char* what;
        std::string authorization;
        int status;
    } rows[] = {
        {"none", "", 401},
        {"right", "Basic b3BlcmF0b3I6czNjcmV0OnB3", 200},               // operator:s3cret:pw
        {"wrong password", "Basic b3BlcmF0b3I6czNjcmV0", 401},          // operator:s3cret
        {"wrong user", "Basic b3BlcmF0b3J4OnMzY3JldDpwdw==", 401},      // operatorx:s3cret:pw
        {"password longer", "Basic b3BlcmF0b3I6czNjcmV0OnB3eA==", 401}, // operator:s3cret:pwx
        {"empty", "Basic Og==", 401},                                   // :
        {"not base64", "Basic !!!!", 401},
        {"another scheme", "Bearer b3BlcmF0b3I6czNjcmV0OnB3", 401},
        {"the scheme in small letters", "basic b3BlcmF0b3I6czNjcmV0OnB3", 200},
        {"the scheme in capitals, blanks around", "  BASIC   b3BlcmF0b3I6czNjcmV0OnB3  ", 200},
        {"no blank after the scheme", "Basicb3BlcmF0b3I6czNjcmV0OnB3", 401},
        {"no colon", "Basic b3BlcmF0b3I=", 401}, // operator
        {"base64 with a dangling letter", "Basic b3BlcmF0b3I6czNjcmV0OnB3x", 401},
        {"a scheme that only begins alike", "Basicx b3BlcmF0b3I6czNjcmV0OnB3", 401},
    };
    for (const char* path : {"/", "/status.json", "/metrics", "/events", "/nothing"}) {
        for (const auto& row : rows) {
            if (row.status == 200 && std::string(path) == "/events")
                continue; // a stream never ends here
            Response r = with(path, row.authorization);
            EXPECT_EQ(r.status,
                      row.status == 200 && std::string(path) == "/nothing" ? 404 : row.status)
                << path << ", " << row.what;
            if (row.status == 401) {
                EXPECT_EQ(r.headers["www-authenticate"].rfind("Basic realm=\"vuDezova\"", 0), 0u)
                    << row.what;
                EXPECT_EQ(r.body.find("\"logs\""), std::string::npos);
            }
        }
    }
}

TEST_F(StatusServerTest, TlsServesOnlyTls) {
    if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0)
        GTEST_SKIP() << "needs openssl and curl";
    vdztest::TempDir dir;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ServerOptions o;
    o.certPem = vdztest::ReadFile(cert);
    o.keyPem = vdztest::ReadFile(key);
    Serve(o);
    const std::string out = (dir / "out").string();
    const std::string curl = "curl -sS --max-time 10 --cacert " + cert + " -o " + out +
                             " https://127.0.0.1:" + std::to_string(m_Port) + "/status.json";
    ASSERT_EQ(std::system(curl.c_str()), 0);
    EXPECT_TRUE(ValidJson(vdztest::ReadFile(out)));
    // TLS 1.2 or later only: a client that offers at most 1.1 (and lets its
    // own library allow it) gets no page.
    const std::string old = "curl -sS --max-time 10 -k --tlsv1 --tls-max 1.1 --ciphers "
                            "DEFAULT@SECLEVEL=0 -o " +
                            out + "-old https://127.0.0.1:" + std::to_string(m_Port) +
                            "/status.json 2>/dev/null";
    EXPECT_NE(std::system(old.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(out + "-old"));
    // Plain HTTP to the same port gets no page.
    Response r = Get(m_Port, "GET /status.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("\"logs\""), std::string::npos);
}

// The entry that fuzzing uses: a socket handed in, no listener at all.
TEST(StatusServer, ServesAConnectionHandedIn) {
    CBusView view;
    CStatusServer server(view);
    ServerOptions o;
    // No port is opened, so connections can come in through AddConnection alone.
    o.listen = false;
    std::string error;
    ASSERT_TRUE(server.Start(o, error)) << error;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // From here the server owns pair[0] and closes it, so the test closes just its own end.
    ASSERT_TRUE(server.AddConnection(pair[0]));
    SendAll(pair[1], "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string in = ReadAll(pair[1]);
    close(pair[1]);
    // Searching backwards from position 0 can match only at the start, so this tests how the
    // answer begins.
    EXPECT_EQ(in.rfind("HTTP/1.1 200", 0), 0u) << in;
}

// One address holds at most its share of the connections, and a request's
// headers must be in by the deadline however slowly they trickle: neither
// a crowd from one address nor a slow sender locks anyone out.
TEST_F(StatusServerTest, OneAddressAndOneSlowSenderCannotHoldTheServer) {
    ServerOptions o;
    o.maxPerAddress = 4;
    o.headerSeconds = 1;
    o.tickMs = 50;
    Serve(o);
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(Connect(m_Port));
    // The fifth from the same address is closed unanswered.
    int fifth = Connect(m_Port);
    ASSERT_GE(fifth, 0);
    SendAll(fifth, "GET /status.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ReadAll(fifth, 3000).find("HTTP/1.1 200"), std::string::npos);
    close(fifth);
    // The idle four reached the header deadline meanwhile: room again.
    for (int fd : idle)
        EXPECT_EQ(ReadAll(fd, 3000), "") << "closed without an answer";
    for (int fd : idle)
        close(fd);
    // (as soon as the library has counted them out)
    EXPECT_TRUE(vdztest::WaitUntil([&] {
        return Get(m_Port, "GET /status.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                   .status == 200;
    }));

    // A header a byte every 200 ms: never idle, and still cut off.
    int slow = Connect(m_Port);
    ASSERT_GE(slow, 0);
    SendAll(slow, "GET /status.json HTTP/1.1\r\n");
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - started < 5s) {
        SendAll(slow, "X");
        pollfd p{slow, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char c;
            closed = recv(slow, &c, 1, 0) <= 0;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    close(slow);
}

} // namespace
