/*
 * Gives the tests real system resources to work on: loopback sockets, scratch directories, copied
 * programs and plugins, and child processes. A child's command line goes through ExecVector before
 * the fork; afterwards the parent keeps one end of each of three pipes, and Pump moves what
 * arrives into the two strings that Wait, Stdout, Stderr and WaitForStdout share. Output is
 * therefore read only while one of those four is being called. The objects that own a directory, a
 * working-directory change or a process undo it in their destructors.
 */
#include "testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vdztest {

// sin_port stays 0, so bind has the kernel pick a free port and getsockname reads the choice back.
// Gives -1 when a step fails.
int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

int ConnectLoopback(int port, int receiveBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Must come before connect: TCP settles the window scale in the handshake, from the buffer
    // size of that moment.
    if (fd >= 0 && receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

std::string ReadToEnd(int fd) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[65536];
    // A time-out (-1) ends the loop just as the peer's close (0) does, so the caller gets the
    // bytes so far either way.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, size_t(n));
    close(fd);
    return out;
}

// Takes the largest p_offset + p_filesz of the PT_LOAD segments: 0x1000 bytes at 0 and 0x500 at
// 0x2000 give 0x2500. The file size counts, not the memory size, as zero-filled data takes no room
// in the file. The string must hold the whole ELF header and program header table.
size_t LoadedEnd(const std::string& library) {
    ElfW(Ehdr) header;
    std::memcpy(&header, library.data(), sizeof header);
    size_t end = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        std::memcpy(&segment, library.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > end)
            end = segment.p_offset + segment.p_filesz;
    }
    return end;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vdz-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_Path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form reports a failure instead of throwing, which in a destructor would end
    // the program.
    fs::remove_all(m_Path, ec);
}

// m_Old is read in the initializer, before the body changes the directory.
ScopedCwd::ScopedCwd(const fs::path& dir) : m_Old(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(m_Old, ec);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The record only points at data, so the caller's buffer must live until the event has been
// posted.
_EventParmsIn Event(uint32_t sourceId, uint32_t classes, uint32_t type, const void* data,
                    uint32_t length, uint32_t replyKey) {
    _EventParmsIn in;
    std::memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.length = length;
    in.data = const_cast<void*>(data);
    in.sourceId = sourceId;
    in.replyKey = replyKey;
    in.classes = classes;
    in.type = type;
    return in;
}

int Post(_EventParmsIn event) {
    _EventParmsOut out{sizeof out, 1, 12345};
    // A non-zero return marks the test as failed but does not stop it; the result is still handed
    // back.
    EXPECT_EQ(FlatPluginEvent(&event, &out), 0);
    return out.result;
}

fs::path FixtureDir() { return VDZ_FIXTURE_DIR; }
fs::path CoreExecutable() { return VDZ_CORE_EXE; }

fs::path InstallCore(const fs::path& dir) {
    fs::path target = dir / "vuDezova";
    fs::copy_file(CoreExecutable(), target, fs::copy_options::overwrite_existing);
    return target;
}

fs::path InstallFixture(const std::string& name, const fs::path& dir, const std::string& file,
                        const std::string& subdir) {
    // Existing directories are accepted, so several fixtures can go into the same subdir.
    fs::create_directories(dir / subdir);
    fs::path target = dir / subdir / file;
    fs::copy_file(FixtureDir() / (name + ".so"), target, fs::copy_options::overwrite_existing);
    return target;
}

namespace {

// Finds a bare program name on the PATH the child will see.
std::string ResolveOnPath(const std::string& name, const std::vector<std::string>& env) {
    // A name with a slash is already a path and is not searched for, the same rule execvp follows.
    if (name.find('/') != std::string::npos)
        return name;
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    // The last PATH= entry wins, as it does in the child, where putenv applies the entries in
    // order.
    for (const auto& e : env)
        if (e.rfind("PATH=", 0) == 0)
            path = e.substr(5);
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    // Not found: the bare name goes back, and the later exec reports the failure.
    return name;
}

// True for an ELF file built for 32-bit ARM.
bool IsArmElf(const std::string& file) {
    unsigned char h[20] = {};
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(h), sizeof h);
    // Byte 18 is the low byte of the ELF machine field, and 40 means ARM. A file shorter than 20
    // bytes fails the read and gives false.
    return in && h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F' && h[18] == 40;
}

// Cross-built tests run target programs through the emulator, keeping the
// argv[0] the program would have seen.
std::vector<std::string> ExecVector(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, const fs::path& cwd) {
#ifdef VDZ_EMULATOR
    std::string file = ResolveOnPath(argv[0], env);
    // A relative path is meant from the child's directory, but IsArmElf opens the file in the
    // parent, which has not moved there.
    if (!cwd.empty() && !file.empty() && file[0] != '/')
        file = (cwd / file).string();
    if (IsArmElf(file)) {
        std::vector<std::string> v;
        std::stringstream emu(VDZ_EMULATOR);
        std::string part;
        // The macro holds the emulator's words parted by '|'. With "emu|-x", argv {"prog", "a"}
        // and the file /bin/prog, the result is emu -x -0 prog /bin/prog a.
        while (std::getline(emu, part, '|'))
            v.push_back(part);
        v.push_back("-0");
        v.push_back(argv[0]);
        v.push_back(file);
        v.insert(v.end(), argv.begin() + 1, argv.end());
        return v;
    }
#else
    (void)env;
    (void)cwd;
    (void)&ResolveOnPath;
    (void)&IsArmElf;
#endif
    return argv;
}

} // namespace

Child::Child(const std::vector<std::string>& argvIn, const Options& options) {
    const std::vector<std::string> argv = ExecVector(argvIn, options.env, options.cwd);
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's original pipe ends at exec, while the dup2 copies on 0, 1
    // and 2 stay open. Without it the child would hold the write end of its own stdin and never
    // read end of file.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    m_Pid = fork();
    if (m_Pid < 0)
        throw std::runtime_error("fork failed");
    if (m_Pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // putenv keeps the pointer itself, so each entry gets a copy that is never freed.
        for (const auto& e : options.env)
            putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // A bare name is searched on the PATH that the putenv calls above may just have changed.
        if (argv[0].find('/') == std::string::npos)
            execvp(args[0], args.data());
        else
            execv(args[0], args.data());
        // Reached only when exec failed. _exit skips the exit handlers and buffered output
        // inherited from the test program; 127 is the shell's status for a command not found.
        _exit(127);
    }
    // The parent must drop the child's ends: with out[1] or err[1] still open here, reads would
    // never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_In = in[1];
    m_Out = out[0];
    m_Err = err[0];
    if (options.closeStdin)
        CloseStdin();
}

Child::~Child() {
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (!m_bExited && m_Pid > 0) {
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
    }
    CloseStdin();
    if (m_Out >= 0)
        close(m_Out);
    if (m_Err >= 0)
        close(m_Err);
}

void Child::WriteStdin(const std::string& text) {
    if (m_In >= 0 && write(m_In, text.data(), text.size()) < 0) {
    }
}

void Child::CloseStdin() {
    if (m_In >= 0)
        close(m_In);
    // The -1 makes a second call do nothing, as when the destructor follows closeStdin.
    m_In = -1;
}

// Does one poll and at most one read of 4096 bytes per stream. A stream already closed is -1 here,
// which poll skips.
void Child::Pump(int timeoutMs) {
    pollfd fds[2] = {{m_Out, POLLIN, 0}, {m_Err, POLLIN, 0}};
    if (m_Out < 0 && m_Err < 0) {
        // With both streams closed it still sleeps, so the loops in Wait and WaitForStdout do not
        // spin.
        if (timeoutMs > 0)
            poll(nullptr, 0, timeoutMs);
        return;
    }
    if (poll(fds, 2, timeoutMs) <= 0)
        return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // After a hang-up, unread output may remain; the stream is closed only when read gives 0
        // or fails.
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? m_StdoutText : m_StderrText).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                (i == 0 ? m_Out : m_Err) = -1;
            }
        }
    }
}

int Child::Wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!m_bExited) {
        // Pumping between the checks keeps a child with much output from blocking on a full pipe
        // and never exiting.
        Pump(5);
        int status;
        pid_t r = waitpid(m_Pid, &status, WNOHANG);
        if (r == m_Pid) {
            m_bExited = true;
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (std::chrono::steady_clock::now() > end) {
            // m_bExited stays false, so Wait can be called again.
            return -1;
        }
    }
    // Drain what is left; a grandchild may hold the pipes open, so bound it.
    for (int i = 0; i < 50 && (m_Out >= 0 || m_Err >= 0); ++i)
        Pump(10);
    return m_Status;
}

const std::string& Child::Stdout() {
    Pump(0);
    return m_StdoutText;
}

const std::string& Child::Stderr() {
    Pump(0);
    return m_StderrText;
}

bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // Searches all output since the start, so text that an earlier call found matches again at
    // once.
    while (m_StdoutText.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Pump(10);
    }
    return true;
}

// Only sends the signal; Wait or the destructor still has to reap the child.
void Child::Kill(int sig) {
    if (!m_bExited && m_Pid > 0)
        kill(m_Pid, sig);
}

} // namespace vdztest
