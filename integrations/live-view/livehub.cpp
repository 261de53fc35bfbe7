// The live view's cameras and viewers (see livehub.h).
#include "livehub.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ox::live {

namespace {
// Camera packets become fragments that are shared by pointer among the viewers' queues, from which
// the HTTP threads copy their bytes. OnParams has to come first for a camera, as packets and audio
// of one without a fragmenter are ignored. Fragmenters are used outside the lock, so the On calls
// must come from one thread at a time; cameras, queues and counters are under m_Mutex. A viewer
// joins with Add, is suspended by Read when its queue is empty, is resumed through Wake and leaves
// with Remove.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
int64_t SteadyUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
// For comparing with the packets' wall times. Unlike the steady clock this one can be set, so a
// difference may come out negative, which Record counts as 0.
int64_t WallUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
std::string Ms(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", double(us) / 1000);
    return text;
}
} // namespace

// Up to 63 each microsecond has its own bucket; from 64 on each power of two is cut into 32 equal
// steps, so a bucket is at most 1/32 of its lower bound wide. For 1000, e is 9 and (1000 >> 4) &
// 31 is 30, which gives bucket 64 + 3 * 32 + 30 = 190. Values past the table go to the last
// bucket.
void CLatencyHistogram::Record(int64_t us) {
    const uint64_t v = us > 0 ? uint64_t(us) : 0;
    size_t i = v;
    if (v >= 64) {
        const int e = 63 - __builtin_clzll(v);
        i = size_t(
            std::min<uint64_t>(kBuckets - 1, 64 + uint64_t(e - 6) * 32 + ((v >> (e - 5)) & 31)));
    }
    ++m_Buckets[i];
    ++m_Count;
    m_Max = std::max(m_Max, int64_t(v));
}

int64_t CLatencyHistogram::Quantile(double q) const {
    if (m_Count == 0)
        return 0;
    // At least 1, as a rank of 0 would be met by the first bucket even when it is empty. With 10
    // samples, 0.5 looks for the 5th smallest and 0.99 for the 10th.
    const uint64_t rank = std::max<uint64_t>(1, uint64_t(std::ceil(q * double(m_Count))));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        seen += m_Buckets[i];
        if (seen < rank)
            continue;
        if (i < 64)
            return int64_t(i);
        if (i == kBuckets - 1)
            return m_Max; // the last holds everything past it
        // Undoes the bucket number from Record and answers with the bucket's middle, but never
        // more than the largest value seen. Bucket 190 gives e = 9, low = 62 << 4 = 992 and the
        // middle 992 + 8 = 1000.
        const int e = 6 + int(i - 64) / 32;
        const int64_t low = int64_t(32 + (i - 64) % 32) << (e - 5);
        return std::min(low + (int64_t(1) << (e - 6)), m_Max);
    }
    return m_Max;
}

std::string LatencyJson(const HubLatency& l) {
    return "{\"samples\":" + std::to_string(l.samples) + ",\"arrivalP50Ms\":" + Ms(l.arrivalP50Us) +
           ",\"arrivalP99Ms\":" + Ms(l.arrivalP99Us) + ",\"arrivalMaxMs\":" + Ms(l.arrivalMaxUs) +
           ",\"hubP50Ms\":" + Ms(l.hubP50Us) + ",\"hubP99Ms\":" + Ms(l.hubP99Us) +
           ",\"hubMaxMs\":" + Ms(l.hubMaxUs) + "}";
}

// Fields but `current` and `offset` are under the hub's m_Mutex; not
// marked, as the analysis cannot name the hub's lock from here.
struct CLiveHub::Viewer {
    uint32_t camera = 0;
    void* connection = nullptr;
    // The viewer's own place in m_Viewers, so Remove erases it without a search. List nodes do not
    // move, which keeps the pointers held by the camera and the caller valid.
    std::list<Viewer>::iterator self;
    struct Queued {
        FragmentPtr fragment;
        int64_t wallUs = 0, hubUs = 0; // 0: not timed
    };
    std::deque<Queued> queue;
    // Bytes in `queue` only; the fragment being read has already been taken off.
    size_t queued = 0;
    bool waitKey = false; // skip fragments up to the next key frame
    bool waiting = false; // suspended: nothing was there to send
    bool ended = false;   // send what is current, then end
    int64_t lastQueuedMs = 0;
    // The reading thread's own.
    FragmentPtr current;
    size_t offset = 0;
    int64_t currentWallUs = 0, currentHubUs = 0;
};

struct CLiveHub::Camera {
    CameraView view;
    FragmentPtr init;
    std::vector<FragmentPtr> gop; // from the latest key frame on
    size_t gopBytes = 0;
    bool gopValid = false; // false: too large, or broken; the next key frame starts it again
    std::vector<Viewer*> viewers;
};

CLiveHub::CLiveHub(const HubLimits& limits, ConnectionFn suspend, ConnectionFn resume)
    : m_Limits(limits), m_Suspend(std::move(suspend)), m_Resume(std::move(resume)) {}

CLiveHub::~CLiveHub() = default;

// Needs m_Mutex. The flag is cleared before resuming, so each suspend in Read is answered by one
// resume.
void CLiveHub::Wake(Viewer& v) {
    if (v.waiting) {
        v.waiting = false;
        m_Resume(v.connection);
    }
}

// Only the queue is dropped. A fragment already being read is sent to its end, and Read then finds
// an empty queue with `ended` set, so the stream stops at a fragment's border.
void CLiveHub::EndViewers(Camera& c) {
    for (Viewer* v : c.viewers) {
        v->queue.clear();
        m_Counts.queuedBytes -= v->queued;
        v->queued = 0;
        v->ended = true;
        Wake(*v);
    }
}

void CLiveHub::OnParams(uint32_t camera, const void* data, uint32_t length) {
    media::StreamParams p;
    if (!media::DecodeParams(data, length, p))
        return;
    auto it = m_Fragmenters.find(camera);
    if (it == m_Fragmenters.end()) {
        // At the limit only new cameras are ignored; known ones still get their new parameters.
        if (m_Fragmenters.size() >= m_Limits.maxCameras)
            return;
        it = m_Fragmenters.emplace(camera, std::make_unique<CFragmenter>()).first;
    }
    CFragmenter& fr = *it->second;
    // Runs before the lock is taken, so building a segment does not hold up the viewers' threads.
    const CFragmenter::Change change = fr.SetParams(p);
    CMutexLock lock(m_Mutex);
    std::unique_ptr<Camera>& slot = m_Cameras[camera];
    if (!slot)
        slot = std::make_unique<Camera>();
    Camera& c = *slot;
    c.view.id = camera;
    c.view.name = p.name;
    c.view.codec = media::CodecName(p.codec);
    c.view.codecString = fr.CodecString();
    c.view.width = p.width;
    c.view.height = p.height;
    c.view.error = fr.Error();
    if (change == CFragmenter::Change::Same)
        return;
    NewInit(c, fr);
}

// Needs m_Mutex. With unusable parameters the segment is null: the camera is then not playable and
// Add turns viewers away. The kept pictures belong to the old segment, so they go too, and
// collecting starts again at the next key frame.
void CLiveHub::NewInit(Camera& c, const CFragmenter& fr) {
    c.init = fr.Init();
    c.view.playable = c.init != nullptr;
    c.view.codecString = fr.CodecString();
    c.view.error = fr.Error();
    c.gop.clear();
    c.gopBytes = 0;
    c.gopValid = false;
    EndViewers(c); // they reconnect and load the new initialization segment
}

// Audio comes right after the video's parameters of the same camera: its
// track joins the initialization segment once, and then stays the same.
void CLiveHub::OnAudioParams(uint32_t camera, const void* data, uint32_t length) {
    media::AudioParams a;
    auto it = m_Fragmenters.find(camera);
    if (it == m_Fragmenters.end() || !media::DecodeAudioParams(data, length, a))
        return;
    CFragmenter& fr = *it->second;
    if (fr.SetAudio(a) == CFragmenter::Change::Same)
        return;
    CMutexLock lock(m_Mutex);
    auto c = m_Cameras.find(camera);
    if (c != m_Cameras.end())
        NewInit(*c->second, fr);
}

void CLiveHub::OnAudio(uint32_t camera, const _MediaPacketDetail& detail, const void* data,
                       uint32_t length) {
    auto it = m_Fragmenters.find(camera);
    if (it == m_Fragmenters.end() || !it->second->HasAudio() ||
        vdz_media_packet_media(&detail) != VDZ_MEDIA_AUDIO)
        return;
    // A lost audio packet is a moment of silence, not a broken picture.
    FragmentPtr f = it->second->AddAudio(detail, static_cast<const uint8_t*>(data), length);
    if (!f)
        return;
    CMutexLock lock(m_Mutex);
    auto c = m_Cameras.find(camera);
    if (c == m_Cameras.end() || !c->second->init)
        return;
    Share(*c->second, f);
}

void CLiveHub::OnPacket(uint32_t camera, const _MediaPacketDetail& detail, const void* data,
                        uint32_t length) {
    // Taken before framing and locking, so that both count towards the hub's latency.
    const int64_t hubUs = SteadyUs();
    auto it = m_Fragmenters.find(camera);
    if (it == m_Fragmenters.end())
        return;
    FragmentPtr f;
    // A packet over the bound stays unframed and is then treated like one that could not be
    // framed.
    if (length <= m_Limits.packetBytes)
        f = it->second->Add(detail, static_cast<const uint8_t*>(data), length);
    CMutexLock lock(m_Mutex);
    auto c = m_Cameras.find(camera);
    if (c == m_Cameras.end() || !c->second->init)
        return;
    Camera& cam = *c->second;
    if (!f) {
        // A sample missing: what depends on it cannot be decoded.
        cam.gop.clear();
        cam.gopBytes = 0;
        cam.gopValid = false;
        // What is already queued is still sent; the gap begins after it and ends at the next key
        // frame.
        for (Viewer* v : cam.viewers)
            v->waitKey = true;
        return;
    }
    // Only the video is timed: the latency is the picture's.
    Share(cam, f, detail.wallUs, hubUs);
}

// Into the camera's group of pictures and every viewer's queue.
void CLiveHub::Share(Camera& cam, const FragmentPtr& f, int64_t wallUs, int64_t hubUs) {
    ++cam.view.fragments;
    const size_t size = f->bytes.size();
    // With 100 bytes allowed, a key frame of 60 and a picture of 30 are kept. Another of 20 would
    // make 110, so the whole group is dropped and nothing is kept until the next key frame, as a
    // group with a hole could not be decoded.
    if (f->key) {
        cam.gop.assign(1, f);
        cam.gopBytes = size;
        cam.gopValid = size <= m_Limits.gopBytes;
    } else if (cam.gopValid && cam.gopBytes + size <= m_Limits.gopBytes) {
        cam.gop.push_back(f);
        cam.gopBytes += size;
    } else {
        cam.gopValid = false;
    }
    if (!cam.gopValid) {
        cam.gop.clear();
        cam.gopBytes = 0;
    }
    for (Viewer* v : cam.viewers)
        Queue(*v, f, wallUs, hubUs);
}

void CLiveHub::Queue(Viewer& v, const FragmentPtr& f, int64_t wallUs, int64_t hubUs) {
    if (v.ended)
        return;
    const size_t size = f->bytes.size();
    if (v.waitKey && !f->key) {
        ++m_Counts.skipped;
        return;
    }
    v.waitKey = false;
    if (v.queued + size > m_Limits.queueBytes) {
        // Behind by a whole queue: drop it and start again at a key frame.
        v.queue.clear();
        m_Counts.queuedBytes -= v.queued;
        v.queued = 0;
        ++m_Counts.restarts;
        // Only a key frame that fits the emptied queue may go in at once, as other pictures depend
        // on those just dropped. With 100 allowed and 90 queued, a plain picture of 20 empties the
        // queue and makes the viewer wait for a key frame.
        if (!f->key || size > m_Limits.queueBytes) {
            v.waitKey = true;
            ++m_Counts.skipped;
            return;
        }
    }
    v.queue.push_back({f, wallUs, hubUs});
    v.queued += size;
    m_Counts.queuedBytes += size;
    v.lastQueuedMs = NowMs();
    Wake(v);
}

CLiveHub::Join CLiveHub::Add(uint32_t camera, void* connection, Viewer*& viewer) {
    CMutexLock lock(m_Mutex);
    if (m_bStopping)
        return Join::Stopping;
    auto it = m_Cameras.find(camera);
    if (it == m_Cameras.end())
        return Join::NoCamera;
    Camera& c = *it->second;
    if (!c.init)
        return Join::NotPlayable;
    if (m_Viewers.size() >= m_Limits.maxViewers ||
        c.viewers.size() >= m_Limits.maxViewersPerCamera) {
        ++m_Counts.refused;
        return Join::Full;
    }
    Viewer& v = m_Viewers.emplace_back();
    v.self = std::prev(m_Viewers.end());
    v.camera = camera;
    v.connection = connection;
    v.lastQueuedMs = NowMs();
    v.queue.push_back({c.init});
    v.queued = c.init->bytes.size();
    // The kept group is queued whole or not at all. Its entries carry no times, so pictures that
    // were kept for a while do not count as latency.
    if (c.gopValid && !c.gop.empty() && v.queued + c.gopBytes <= m_Limits.queueBytes) {
        for (const FragmentPtr& f : c.gop)
            v.queue.push_back({f});
        v.queued += c.gopBytes;
    } else {
        v.waitKey = true;
    }
    m_Counts.queuedBytes += v.queued;
    c.viewers.push_back(&v);
    ++m_Counts.served;
    m_Counts.viewers = m_Viewers.size();
    viewer = &v;
    return Join::Ok;
}

long CLiveHub::Read(Viewer& v, uint8_t* buf, size_t max) {
    if (!v.current || v.offset == v.current->bytes.size()) {
        // Asked for more: the library has sent all it was given.
        const bool timed = v.current && v.currentHubUs != 0;
        // Both clocks are read before the lock, so waiting for it is not measured.
        const int64_t wallUs = timed ? WallUs() : 0, hubUs = timed ? SteadyUs() : 0;
        v.current.reset();
        v.offset = 0;
        CMutexLock lock(m_Mutex);
        if (timed) {
            if (v.currentWallUs > 0)
                m_FromArrival.Record(wallUs - v.currentWallUs);
            m_FromHub.Record(hubUs - v.currentHubUs);
            v.currentHubUs = 0;
        }
        if (m_bStopping)
            return -1;
        if (v.queue.empty()) {
            // Reached only when the thread asks for more, so a suspended viewer is found idle only
            // after something has woken it.
            if (v.ended || NowMs() - v.lastQueuedMs > m_Limits.idleMs)
                return -1;
            // Flag and suspend are set under the lock Queue holds when it wakes, so a fragment
            // cannot slip in between and leave the connection asleep.
            v.waiting = true;
            m_Suspend(v.connection);
            return 0;
        }
        v.current = std::move(v.queue.front().fragment);
        v.currentWallUs = v.queue.front().wallUs;
        v.currentHubUs = v.queue.front().hubUs;
        v.queue.pop_front();
        const size_t size = v.current->bytes.size();
        v.queued -= size;
        m_Counts.queuedBytes -= size;
        // Counted when a fragment is taken up, not as its bytes go out.
        m_Counts.bytesOut += size;
    }
    // No lock is needed here, as `current` and `offset` are the reading thread's own and the
    // fragment is const. A fragment of 1000 bytes read with a `max` of 400 goes out as 400, 400
    // and 200.
    const size_t n = std::min(max, v.current->bytes.size() - v.offset);
    std::memcpy(buf, v.current->bytes.data() + v.offset, n);
    v.offset += n;
    return long(n);
}

void CLiveHub::Remove(Viewer* v) {
    if (!v)
        return;
    CMutexLock lock(m_Mutex);
    auto c = m_Cameras.find(v->camera);
    if (c != m_Cameras.end())
        std::erase(c->second->viewers, v);
    // The bytes still queued are taken off the total before the erase, which destroys the viewer.
    m_Counts.queuedBytes -= v->queued;
    m_Viewers.erase(v->self);
    m_Counts.viewers = m_Viewers.size();
}

// Lets every suspended viewer ask again: Read ends those idle for longer than idleMs and suspends
// the others anew. Without it, viewers of a silent camera would not reach that check.
void CLiveHub::WakeAll() {
    CMutexLock lock(m_Mutex);
    for (Viewer& v : m_Viewers)
        Wake(v);
}

// From here on Add refuses viewers, and Read gives -1 once the fragment in hand is sent, even if
// more is queued.
void CLiveHub::Stop() {
    CMutexLock lock(m_Mutex);
    m_bStopping = true;
    for (Viewer& v : m_Viewers)
        Wake(v);
}

std::vector<CameraView> CLiveHub::Cameras() const {
    CMutexLock lock(m_Mutex);
    std::vector<CameraView> out;
    for (const auto& [id, c] : m_Cameras) {
        // The figures that change with each packet are filled in on this copy, not kept up to date
        // in the stored view.
        CameraView v = c->view;
        v.viewers = c->viewers.size();
        v.gopBytes = c->gopBytes;
        v.gopFragments = c->gop.size();
        out.push_back(std::move(v));
    }
    return out;
}

HubCounts CLiveHub::Counts() const {
    CMutexLock lock(m_Mutex);
    HubCounts c = m_Counts;
    // The sample count is the hub's, as the arrival time is recorded only for packets that carry a
    // wall time.
    c.latency = {m_FromHub.Count(),   m_FromArrival.Quantile(0.5), m_FromArrival.Quantile(0.99),
                 m_FromArrival.Max(), m_FromHub.Quantile(0.5),     m_FromHub.Quantile(0.99),
                 m_FromHub.Max()};
    return c;
}

} // namespace ox::live
