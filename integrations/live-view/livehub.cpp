// The live view's cameras and viewers (see livehub.h).
#include "livehub.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ox::live {

namespace {
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

// Fields but `current` and `offset` are under the hub's m_Mutex; not
// marked, as the analysis cannot name the hub's lock from here.
struct CLiveHub::Viewer {
    uint32_t camera = 0;
    void* connection = nullptr;
    std::list<Viewer>::iterator self;
    std::deque<FragmentPtr> queue;
    size_t queued = 0;
    bool waitKey = false; // skip fragments up to the next key frame
    bool waiting = false; // suspended: nothing was there to send
    bool ended = false;   // send what is current, then end
    int64_t lastQueuedMs = 0;
    // The reading thread's own.
    FragmentPtr current;
    size_t offset = 0;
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

void CLiveHub::Wake(Viewer& v) {
    if (v.waiting) {
        v.waiting = false;
        m_Resume(v.connection);
    }
}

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
        if (m_Fragmenters.size() >= m_Limits.maxCameras)
            return;
        it = m_Fragmenters.emplace(camera, std::make_unique<CFragmenter>()).first;
    }
    CFragmenter& fr = *it->second;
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
    auto it = m_Fragmenters.find(camera);
    if (it == m_Fragmenters.end())
        return;
    FragmentPtr f;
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
        for (Viewer* v : cam.viewers)
            v->waitKey = true;
        return;
    }
    Share(cam, f);
}

// Into the camera's group of pictures and every viewer's queue.
void CLiveHub::Share(Camera& cam, const FragmentPtr& f) {
    ++cam.view.fragments;
    const size_t size = f->bytes.size();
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
        Queue(*v, f);
}

void CLiveHub::Queue(Viewer& v, const FragmentPtr& f) {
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
        if (!f->key || size > m_Limits.queueBytes) {
            v.waitKey = true;
            ++m_Counts.skipped;
            return;
        }
    }
    v.queue.push_back(f);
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
    v.queue.push_back(c.init);
    v.queued = c.init->bytes.size();
    if (c.gopValid && !c.gop.empty() && v.queued + c.gopBytes <= m_Limits.queueBytes) {
        v.queue.insert(v.queue.end(), c.gop.begin(), c.gop.end());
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
        v.current.reset();
        v.offset = 0;
        CMutexLock lock(m_Mutex);
        if (m_bStopping)
            return -1;
        if (v.queue.empty()) {
            if (v.ended || NowMs() - v.lastQueuedMs > m_Limits.idleMs)
                return -1;
            v.waiting = true;
            m_Suspend(v.connection);
            return 0;
        }
        v.current = std::move(v.queue.front());
        v.queue.pop_front();
        const size_t size = v.current->bytes.size();
        v.queued -= size;
        m_Counts.queuedBytes -= size;
        m_Counts.bytesOut += size;
    }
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
    m_Counts.queuedBytes -= v->queued;
    m_Viewers.erase(v->self);
    m_Counts.viewers = m_Viewers.size();
}

void CLiveHub::WakeAll() {
    CMutexLock lock(m_Mutex);
    for (Viewer& v : m_Viewers)
        Wake(v);
}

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
    return m_Counts;
}

} // namespace ox::live
