// The reliability tests' helpers; the payload watch wraps malloc and free
// (any thread).
#include "reltest.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

extern "C" void* __real_malloc(size_t size);
extern "C" void __real_free(void* p);

namespace reltest {

namespace {

constexpr size_t kMaxRanges = 8;

// Never destroyed: free may still be called while the process exits.
struct CWatch {
    std::mutex mutex;
    WatchRange ranges[kMaxRanges];
    size_t rangeCount = 0;
    WatchCounts counts[kMaxRanges];
    std::unordered_map<void*, size_t> live;  // block -> range
    std::unordered_map<void*, size_t> freed; // freed, not handed out again
    pthread_t marker{};
    bool marking = false;
};
CWatch* g_pWatch = new CWatch;
std::atomic<bool> g_bWatching{false};
thread_local bool t_bInWatch = false;

// The range of a length, or kMaxRanges.
size_t RangeOf(const CWatch& watch, size_t length) {
    for (size_t i = 0; i < watch.rangeCount; ++i)
        if (length >= watch.ranges[i].min && length < watch.ranges[i].min + watch.ranges[i].span)
            return i;
    return kMaxRanges;
}

} // namespace

void Watch(const std::vector<WatchRange>& ranges) {
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    t_bInWatch = true;
    g_pWatch->rangeCount = std::min(ranges.size(), kMaxRanges);
    for (size_t i = 0; i < g_pWatch->rangeCount; ++i) {
        g_pWatch->ranges[i] = ranges[i];
        g_pWatch->counts[i] = WatchCounts{};
    }
    g_pWatch->live.clear();
    g_pWatch->freed.clear();
    g_pWatch->marking = false;
    t_bInWatch = false;
    g_bWatching = true;
}

void Unwatch() {
    g_bWatching = false;
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    t_bInWatch = true;
    g_pWatch->live.clear();
    g_pWatch->freed.clear();
    t_bInWatch = false;
}

WatchCounts Watched(size_t range) {
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    return range < g_pWatch->rangeCount ? g_pWatch->counts[range] : WatchCounts{};
}

void MarkFrees(bool on) {
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    g_pWatch->marker = pthread_self();
    g_pWatch->marking = on;
}

CPluginDir::CPluginDir() : m_Cwd(m_Dir.path()) {
    fs::create_directories(path() / "plugins");
    fs::create_directories(path() / "protected-plugins");
}

fs::path CPluginDir::Install(const std::string& fixture, const std::string& file,
                             const std::string& subdir) const {
    return vdztest::InstallFixture(fixture, path(), file, subdir);
}

wxFileName CPluginDir::ExeName() const { return wxFileName((path() / "vuDezova").string()); }

std::vector<std::string> CPluginDir::Lines(const std::string& file) const {
    std::vector<std::string> lines;
    std::istringstream in(vdztest::ReadFile(path() / file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

CStartedCore::CStartedCore(const wxFileName& exe) : m_Core(exe) { m_Core.Start(); }

CStartedCore::~CStartedCore() { Stop(); }

double CStartedCore::Stop() {
    if (m_bStopped)
        return 0;
    m_bStopped = true;
    const auto begin = std::chrono::steady_clock::now();
    m_Core.Stop();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

CLogCapture::CLogCapture() : m_pOld(wxLog::SetActiveTarget(this)) {}
CLogCapture::~CLogCapture() { wxLog::SetActiveTarget(m_pOld); }

void CLogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Records.emplace_back(level, msg.utf8_string());
}

std::vector<std::string> CLogCapture::Texts(wxLogLevel level, const std::string& part) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<std::string> texts;
    for (const auto& [recordLevel, text] : m_Records)
        if (recordLevel == level && text.find(part) != std::string::npos)
            texts.push_back(text);
    return texts;
}

bool MappedInProcess(const fs::path& file) {
    const std::string name = fs::weakly_canonical(file).string();
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.compare(slash, std::string::npos, name) == 0)
            return true;
    }
    return false;
}

int ThreadsInProcess() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

size_t ResidentBytes() {
    unsigned long size = 0, resident = 0;
    if (FILE* file = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(file, "%lu %lu", &size, &resident) != 2)
            resident = 0;
        std::fclose(file);
    }
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

} // namespace reltest

// Only the test program and the core library are wrapped, not shared
// libraries: exactly the payload copies the core makes, and the test's own.
namespace reltest {
namespace {

// A block of size handed out at p (malloc, or a payload copy of the pool).
void NoteTaken(void* p, size_t size) {
    if (p == nullptr || CPayloadPool::InBackingCall() ||
        !g_bWatching.load(std::memory_order_relaxed) || t_bInWatch)
        return;
    std::lock_guard<std::mutex> lock(g_pWatch->mutex);
    t_bInWatch = true;
    g_pWatch->freed.erase(p);
    const size_t range = RangeOf(*g_pWatch, size);
    if (range < kMaxRanges) {
        g_pWatch->live.emplace(p, range);
        WatchCounts& counts = g_pWatch->counts[range];
        ++counts.allocs;
        counts.live = counts.allocs - counts.frees;
        counts.peakLive = std::max(counts.peakLive, counts.live);
    }
    t_bInWatch = false;
}

// False for a block given back twice, which must not be passed on.
bool NoteGiven(void* p) {
    if (p != nullptr && !CPayloadPool::InBackingCall() &&
        g_bWatching.load(std::memory_order_relaxed) && !t_bInWatch) {
        std::lock_guard<std::mutex> lock(g_pWatch->mutex);
        t_bInWatch = true;
        bool pass = true;
        if (auto it = g_pWatch->live.find(p); it != g_pWatch->live.end()) {
            WatchCounts& counts = g_pWatch->counts[it->second];
            ++counts.frees;
            counts.live = counts.allocs - counts.frees;
            if (g_pWatch->marking && pthread_equal(g_pWatch->marker, pthread_self()))
                ++counts.freesMarked;
            g_pWatch->freed.emplace(p, it->second);
            g_pWatch->live.erase(it);
        } else if (auto gone = g_pWatch->freed.find(p); gone != g_pWatch->freed.end()) {
            ++g_pWatch->counts[gone->second].doubleFrees;
            pass = false;
        }
        t_bInWatch = false;
        return pass;
    }
    return true;
}

// Payload copies come from the core's pool, not from malloc.
class CPoolWatch : public CPayloadWatch {
public:
    CPoolWatch() { CPayloadPool::SetWatch(this); }
    void Taken(void* payload, size_t length) override { NoteTaken(payload, length); }
    bool Given(void* payload) override { return NoteGiven(payload); }
};
CPoolWatch* g_pPoolWatch = new CPoolWatch; // never destroyed, like the watch

} // namespace
} // namespace reltest

extern "C" void* __wrap_malloc(size_t size) {
    void* p = __real_malloc(size);
    if (p != nullptr)
        reltest::NoteTaken(p, size);
    return p;
}

extern "C" void __wrap_free(void* p) {
    if (reltest::NoteGiven(p))
        __real_free(p);
}
