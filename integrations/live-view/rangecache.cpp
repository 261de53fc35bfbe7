// Recorded ranges built on the cache's own thread (see rangecache.h).
#include "rangecache.h"

#include "rangebuilder.h"

#include <cJSON.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace ox::live {

namespace fs = std::filesystem;

namespace {
// How long a failed range, or one that may still get more, is answered from its entry before a new
// request builds it again.
constexpr int64_t kRetryMs = 5000;

// Milliseconds on a clock that never goes back, so a change of the system's time neither ages an
// entry nor keeps it longer.
int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

CRangeCache::CRangeCache(const RangeLimits& limits, ConnectionFn suspend, ConnectionFn resume)
    : m_Limits(limits), m_Suspend(std::move(suspend)), m_Resume(std::move(resume)) {}

CRangeCache::~CRangeCache() { Stop(); }

bool CRangeCache::Start(std::string& error) {
    std::error_code ec;
    fs::create_directories(m_Limits.directory, ec);
    if (ec) {
        error = "cannot create " + m_Limits.directory + ": " + ec.message();
        return false;
    }
    // Files of this name left by an earlier run belong to no entry. They go before the thread
    // starts, so none of its own can be among them; one that cannot be removed does not stop the
    // start.
    for (const auto& f : fs::directory_iterator(m_Limits.directory, ec))
        if (f.path().filename().string().rfind("range-", 0) == 0)
            fs::remove(f.path(), ec);
    CMutexLock lock(m_Mutex);
    m_bStop = false;
    try {
        // The mutex is still held, so Run waits at its first lock until m_bRunning is set.
        m_Thread = std::thread([this] { Run(); });
    } catch (...) {
        error = "cannot start a thread";
        return false;
    }
    m_bRunning = true;
    return true;
}

void CRangeCache::Stop() {
    {
        CMutexLock lock(m_Mutex);
        if (!m_bRunning)
            return;
        m_bStop = true;
        // Whoever waits is answered now.
        for (auto& [key, e] : m_Entries) {
            // m_bStop was set under this same lock, so a connection that asks again gets 503
            // instead of being suspended once more.
            for (void* c : e.waiters)
                m_Resume(c);
            e.waiters.clear();
        }
    }
    m_Wake.NotifyAll();
    // Joined without the mutex, because Run needs it to see m_bStop and to finish its job. A write
    // under way ends at its next progress report.
    m_Thread.join();
    CMutexLock lock(m_Mutex);
    m_bRunning = false;
    std::error_code ec;
    for (auto& [key, e] : m_Entries)
        if (e.built)
            fs::remove(e.path, ec);
    m_Entries.clear();
    for (const std::string& f : m_Trash)
        fs::remove(f, ec);
    m_Trash.clear();
}

void CRangeCache::OnSegment(const std::string& json) {
    media::SegmentDoc doc;
    if (!media::FromJson(json, doc) || doc.dir.empty())
        return;
    CMutexLock lock(m_Mutex);
    // At the limit a known camera can still move to another directory; only new ones are ignored.
    if (m_Dirs.size() < m_Limits.maxCameras || m_Dirs.count(doc.camera))
        m_Dirs[doc.camera] = doc.dir;
}

// Finds a camera's recordings from its name, before any segment of it was announced. It counts
// only if a catalogue lies there, and it never replaces a directory already known, while OnSegment
// does.
void CRangeCache::OnCamera(const std::string& json) {
    cJSON* o = cJSON_ParseWithLength(json.data(), json.size());
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(o, "camera");
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(o, "name");
    std::string dir;
    uint32_t camera = 0;
    // Text that does not parse gives null items, which these checks turn down, so dir stays empty.
    // The upper bound is the largest uint32_t, which keeps the cast below in range.
    if (cJSON_IsNumber(id) && id->valuedouble >= 0 && id->valuedouble <= 4294967295.0 &&
        cJSON_IsString(name) && name->valuestring && media::ValidCameraName(name->valuestring)) {
        camera = uint32_t(id->valuedouble);
        dir = m_Limits.recordings + "/" + name->valuestring;
    }
    cJSON_Delete(o);
    std::error_code ec;
    if (dir.empty() || !fs::is_regular_file(dir + "/catalogue.jsonl", ec))
        return;
    CMutexLock lock(m_Mutex);
    if (!m_Dirs.count(camera) && m_Dirs.size() < m_Limits.maxCameras)
        m_Dirs[camera] = dir;
}

// Does not wait for a build: a new range is queued and its connection suspended, then resumed by
// Write once the range is planned or by Finish if it failed, to ask again. Entries match on the
// exact times, so a range one microsecond longer is another file.
CRangeCache::Result CRangeCache::Get(uint32_t camera, int64_t fromUs, int64_t toUs,
                                     void* connection) {
    Result r;
    if (toUs <= fromUs || toUs - fromUs > m_Limits.maxRangeUs) {
        r.status = 400;
        r.error = "a range is from < to, at most " + std::to_string(m_Limits.maxRangeUs / 1000000) +
                  " seconds long";
        return r;
    }
    CMutexLock lock(m_Mutex);
    if (m_bStop || !m_bRunning) {
        r.status = 503;
        r.error = "stopping";
        return r;
    }
    if (!m_Dirs.count(camera)) {
        r.status = 404;
        r.error = "nothing recorded of this camera";
        return r;
    }
    const Key key{camera, fromUs, toUs};
    auto it = m_Entries.find(key);
    // staleMs is 0 for an entry that is kept until evicted. One that failed at 10000 ms has 15000:
    // a request at 14999 gets the old error, one at 15000 queues a new build.
    if (it != m_Entries.end() && it->second.staleMs != 0 && SteadyMs() >= it->second.staleMs &&
        it->second.waiters.empty()) {
        if (it->second.built)
            m_Trash.push_back(it->second.path);
        m_Entries.erase(it);
        it = m_Entries.end();
    }
    if (it == m_Entries.end()) {
        // Room is made before the new entry goes in, so it cannot be counted or chosen itself.
        Evict();
        it = m_Entries.emplace(key, Entry()).first;
        // Set once, so eviction goes by when a range was first asked for, not by its last use.
        // File names take numbers from the same counter.
        it->second.order = ++m_Next;
        m_Jobs.push_back(key);
        m_Wake.NotifyOne();
    }
    Entry& e = it->second;
    if (e.built) {
        r.state = Result::Ready;
        r.path = e.path;
        r.startUs = e.startUs;
    } else if (e.writing) {
        r.state = Result::Writing;
        r.writing = e.writing;
        r.startUs = e.startUs;
    } else if (e.failed) {
        r.status = e.status;
        r.error = e.error;
    } else {
        r.state = Result::Pending;
        // Noted and suspended under the lock that Write and Finish hold when they resume, so the
        // resume cannot come before the suspend.
        e.waiters.push_back(connection);
        m_Suspend(connection);
    }
    return r;
}

void CRangeCache::SetWriteHook(std::function<void(uint64_t)> hook) {
    CMutexLock lock(m_Mutex);
    m_WriteHook = std::move(hook);
}

bool CRangeCache::CameraDir(uint32_t camera, std::string& dir) {
    CMutexLock lock(m_Mutex);
    auto it = m_Dirs.find(camera);
    if (it == m_Dirs.end())
        return false;
    dir = it->second;
    return true;
}

// Called with m_Mutex held. It leaves room for one more: with maxFiles 3 and 3 entries, the one
// with the lowest order goes. Entries still queued or being built are passed over, so the count
// can exceed the limit for a while.
void CRangeCache::Evict() {
    // Files still being sent stay readable: an open file outlives its name.
    while (m_Entries.size() >= m_Limits.maxFiles) {
        auto oldest = m_Entries.end();
        for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
            if ((it->second.built || it->second.failed) &&
                (oldest == m_Entries.end() || it->second.order < oldest->second.order))
                oldest = it;
        if (oldest == m_Entries.end())
            return; // all being built
        if (oldest->second.built)
            m_Trash.push_back(oldest->second.path);
        m_Entries.erase(oldest);
    }
}

// Builds one range at a time, in the order asked for. The mutex is held only to take a job or the
// trash, so requests need not wait for the disk.
void CRangeCache::Run() {
    for (;;) {
        Key key;
        std::string dir, path;
        {
            CMutexLock lock(m_Mutex);
            while (!m_bStop && m_Jobs.empty())
                m_Wake.Wait(m_Mutex);
            if (m_bStop)
                return;
            key = m_Jobs.front();
            m_Jobs.pop_front();
            dir = m_Dirs[std::get<0>(key)];
            path = m_Limits.directory + "/range-" + std::to_string(++m_Next) + ".mp4";
        }
        std::vector<media::SegmentDoc> catalogue = media::ReadCatalogue(dir);
        for (media::SegmentDoc& d : catalogue)
            d.dir = dir; // files are found beside their catalogue
        const int64_t fromUs = std::get<1>(key), toUs = std::get<2>(key);
        std::error_code ec;
        // Write creates the file with O_EXCL and would fail on one left under this name.
        fs::remove(path, ec);
        RangePlan plan;
        bool ok = PlanRange(catalogue, fromUs, toUs, plan);
        std::shared_ptr<CGrowingFile> writing;
        if (ok)
            ok = Write(key, catalogue, plan, path, writing);
        // Also called when planning failed; writing is then null and no file was created.
        Finish(key, ok, path, plan.outcome, catalogue, writing);
        // Files are removed here, after the job, not on the HTTP thread nor
        // before a range's first bytes: freeing a large one takes a while.
        std::vector<std::string> trash;
        {
            CMutexLock lock(m_Mutex);
            trash.swap(m_Trash);
        }
        for (const std::string& f : trash)
            fs::remove(f, ec);
    }
}

void CRangeCache::Finish(const Key& key, bool ok, const std::string& path,
                         const RangeOutcome& outcome,
                         const std::vector<media::SegmentDoc>& catalogue,
                         const std::shared_ptr<CGrowingFile>& writing) {
    CMutexLock lock(m_Mutex);
    auto it = m_Entries.find(key);
    // Failed, it is cut for those being sent it once those who ask again
    // are told why.
    if (!ok && writing) {
        writing->Fail();
        m_Trash.push_back(path);
    }
    if (it == m_Entries.end()) {
        if (ok)
            m_Trash.push_back(path); // forgotten meanwhile: nobody can ask for it
        return;
    }
    Entry& e = it->second;
    // Changed under one lock together with built and failed, so Get finds either the growing file
    // or the outcome, never neither.
    e.writing.reset();
    e.built = ok;
    e.failed = !ok;
    e.path = path;
    e.startUs = outcome.firstUs;
    e.error = outcome.error;
    // Compared by its text, which must stay the same as the range builder's, or an empty range is
    // answered with 500 instead of 404.
    e.status = outcome.error == "nothing recorded in the range" ? 404 : 500;
    // A range past the last closed segment gets more once the recorder
    // closes the next: asked again, built again. So does a failure.
    if (!ok || catalogue.empty() || std::get<2>(key) > catalogue.back().endUs)
        e.staleMs = SteadyMs() + kRetryMs;
    // Waiters are left here only if Write did not get as far as publishing the growing file.
    for (void* c : e.waiters)
        m_Resume(c);
    e.waiters.clear();
}

// Errors go into plan.outcome, where Finish reads them. writing is set only once the file exists,
// which tells Finish whether there is one to cut and remove.
bool CRangeCache::Write(const Key& key, const std::vector<media::SegmentDoc>& catalogue,
                        RangePlan& plan, const std::string& path,
                        std::shared_ptr<CGrowingFile>& writing) {
    RangeOutcome& outcome = plan.outcome;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        outcome.error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // Those waiting for the range are sent it while it is written.
    writing = std::make_shared<CGrowingFile>(path, plan.size, outcome.firstUs, m_Suspend, m_Resume);
    std::function<void(uint64_t)> hook;
    {
        CMutexLock lock(m_Mutex);
        auto it = m_Entries.find(key);
        if (it != m_Entries.end()) {
            // Published before the first byte is written: from here on Get answers Writing, and
            // nobody new is made to wait.
            it->second.writing = writing;
            it->second.startUs = outcome.firstUs;
            for (void* c : it->second.waiters)
                m_Resume(c);
            it->second.waiters.clear();
        }
        // Copied once, so a hook set during a write takes effect with the next range.
        hook = m_WriteHook;
    }
    bool ok = WriteRange(
        catalogue, std::get<1>(key), std::get<2>(key), plan, fd,
        [&](uint64_t bytes) {
            writing->Advance(bytes);
            if (hook)
                hook(bytes);
            // Asked after each write, so Stop waits for one step of a long range, not for all of
            // it.
            CMutexLock lock(m_Mutex);
            return !m_bStop;
        },
        outcome.error);
    // Closing can report a write error that came late, so the range counts as built only after it.
    // An earlier error is kept, being the first cause.
    if (::close(fd) != 0 && ok) {
        ok = false;
        outcome.error = std::string("cannot write the range: ") + std::strerror(errno);
    }
    return ok;
}

} // namespace ox::live
