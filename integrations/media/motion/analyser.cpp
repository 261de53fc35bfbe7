// A camera's analysing thread (see analyser.h): Push* on the dispatcher
// thread, Run and everything it calls on the camera's own, Start and Stop
// on the thread that owns the analyser.
#include "analyser.h"

#include "catalogue.h"
#include "snapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pthread.h>

namespace ox::media {

namespace fs = std::filesystem;

namespace {
// Parameters are small and come once a key-frame interval: the queue takes
// them whatever its bytes, up to this many items in all.
constexpr size_t kMaxItems = 4096;

std::string Fixed(double v, int digits = 3) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// Made absolute and normalised so the path holds whatever the working directory is later. If it
// cannot be resolved, the plain join of directory and name is used instead.
std::string CameraDir(const std::string& directory, const std::string& name) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(directory) / name, ec);
    return ec ? (fs::path(directory) / name).string() : p.lexically_normal().string();
}
} // namespace

// The catalogue is built from m_Name, not from name, which has been moved from by then. This and
// the callback into Say rely on m_Name and m_Log being declared before m_Catalogue.
CAnalyser::CAnalyser(uint32_t camera, std::string name, const CameraMotionSettings& settings,
                     const MotionSettings& global, PostFn post, LogFn log)
    : m_Camera(camera), m_Name(std::move(name)), m_Settings(settings),
      m_QueueBytes(global.queueBytes), m_Post(std::move(post)), m_Log(std::move(log)),
      m_Detector(settings.detector), m_Decoder(global.maxPixels),
      m_Catalogue(CameraDir(global.directory, m_Name), global.maxEvents,
                  [this](const std::string& line) { Say(line); }) {}

// Joins while the members Run uses still exist; destroying a joinable std::thread would end the
// process.
CAnalyser::~CAnalyser() { Stop(); }

// Items may be pushed before this; they wait in the queue. If the thread cannot be created,
// m_Thread stays unjoinable and Stop still works.
bool CAnalyser::Start() {
    try {
        m_Thread = std::thread([this] { Run(); });
    } catch (...) {
        return false;
    }
    return true;
}

void CAnalyser::PushParams(const StreamParams& params) {
    Item item;
    item.bParams = true;
    item.params = params;
    {
        // Taken even while packets are being dropped, so the decoder has the parameters before the
        // key frame that ends the drop. They do not count towards m_Bytes.
        CMutexLock lock(m_Mutex);
        if (m_bStop || m_Queue.size() >= kMaxItems)
            return;
        m_Queue.push_back(std::move(item));
    }
    m_Wake.NotifyOne();
}

void CAnalyser::PushPacket(const _MediaPacketDetail& d, const void* data, uint32_t length) {
    const bool key = d.keyFrame == 1;
    if ((m_Settings.keyFramesOnly && !key) || data == nullptr || length == 0)
        return;
    {
        CMutexLock lock(m_Mutex);
        if (m_bStop)
            return;
        // Behind: what depends on a dropped packet cannot be decoded
        // either, so everything goes up to the next key frame.
        if (m_bDropToKey && !key) {
            ++m_Dropped;
            return;
        }
        // A packet that fills the bound exactly is taken: with 1 MiB and packets of 64 KiB, the
        // 16th fits and the 17th does not. A key frame that does not fit is dropped too, and the
        // wait for the next one goes on.
        if (m_Bytes + length > m_QueueBytes || m_Queue.size() >= kMaxItems) {
            m_bDropToKey = true;
            ++m_Dropped;
            return;
        }
        m_bDropToKey = false;
        // The bytes are reserved here and the payload is copied without the lock, so the analysing
        // thread can go on taking items. The order holds because one thread does the pushing.
        m_Bytes += length;
    }
    Item item;
    item.detail = d;
    const bool filled = item.packet.Fill(data, length);
    {
        CMutexLock lock(m_Mutex);
        // Gives the reserved bytes back. Later packets may refer to this one, so they are dropped
        // up to a key frame as well.
        if (!filled) {
            m_Bytes -= length;
            m_bDropToKey = true;
            ++m_Dropped;
            return;
        }
        m_Queue.push_back(std::move(item));
    }
    m_Wake.NotifyOne();
}

// May be called again, as the destructor does: after the first join the thread is no longer
// joinable. m_bStop is not reset, so a thread started afterwards ends without analysing anything.
void CAnalyser::Stop() {
    {
        // Set under the mutex, so Run cannot test the flag, miss the notification and then sleep
        // on.
        CMutexLock lock(m_Mutex);
        m_bStop = true;
    }
    m_Wake.NotifyAll();
    if (m_Thread.joinable())
        m_Thread.join();
}

// The atomics are read one by one while the thread may be running, so the counts need not belong
// to the same moment.
AnalyserCounts CAnalyser::Counts() const {
    AnalyserCounts n;
    n.params = m_Params;
    n.packets = m_Packets;
    n.decoded = m_Decoded;
    n.pictures = m_Pictures;
    n.errors = m_Errors;
    n.events = m_Events;
    CMutexLock lock(m_Mutex);
    n.dropped = m_Dropped;
    return n;
}

void CAnalyser::Run() {
    // "motion-door": what top -H and the benchmark tell the cameras by.
    pthread_setname_np(pthread_self(), ("motion-" + m_Name).substr(0, 15).c_str());
    m_Catalogue.Load();
    for (;;) {
        Item item;
        {
            CMutexLock lock(m_Mutex);
            while (!m_bStop && m_Queue.empty()) {
                // A camera that went silent ends its event after the quiet
                // time too.
                if (!m_Detector.InEvent()) {
                    m_Wake.Wait(m_Mutex);
                    continue;
                }
                // Measured on the steady clock from the last analysed picture: with quietUs
                // 1500000, the event is ended 1.5 s after it. The queue is looked at again after
                // the wait, as a packet may have come just at the deadline.
                const auto end =
                    m_LastPicture + std::chrono::microseconds(m_Settings.detector.quietUs);
                if (!m_Wake.WaitUntil(m_Mutex, end) && m_Queue.empty() && !m_bStop) {
                    // Report posts and writes files; under the lock it would hold up the
                    // dispatcher in PushPacket. The loop tests its conditions afresh once the lock
                    // is back.
                    lock.Unlock();
                    Report(m_Detector.Finish(), nullptr);
                    lock.Lock();
                }
            }
            // Stopping comes before the queue: items still in it are not decoded.
            if (m_bStop)
                break;
            item = std::move(m_Queue.front());
            m_Queue.pop_front();
            // Gives back what PushPacket reserved. The packet now being decoded no longer counts
            // towards the bound.
            if (!item.bParams)
                m_Bytes -= item.packet.Size();
        }
        Process(item);
    }
    Report(m_Detector.Finish(), nullptr);
    m_Decoder.Close();
}

void CAnalyser::Process(Item& item) {
    if (item.bParams) {
        ++m_Params;
        const StreamParams& p = item.params;
        // They come again before every key frame: the same ones change
        // nothing, nor are refused ones logged again.
        if (m_bParams && m_Decoder.Params().generation == p.generation &&
            m_Decoder.Params().SameStream(p))
            return;
        // Set whether or not Open succeeds, so that refused parameters are recognised when they
        // come again.
        m_bParams = true;
        // A new stream: its pictures are not the old one's background.
        Report(m_Detector.Finish(), nullptr);
        // Only after Report, which reads the ended event out of the detector.
        m_Detector.Reset();
        m_bWaitKey = true;
        m_bErrorSaid = false;
        m_NextUs = INT64_MIN;
        std::string why;
        if (!m_Decoder.Open(p, why))
            Say("not analysed: " + why);
        return;
    }
    // After a refused Open, packets are passed over until different parameters arrive.
    if (!m_Decoder.IsOpen())
        return;
    if (m_bWaitKey && item.detail.keyFrame != 1)
        return;
    m_bWaitKey = false;
    std::string why;
    // Due is asked here with the time expected of the packet's picture, which lets the decoder
    // skip it. OnPicture asks again, because pictures others refer to are decoded even when not
    // due.
    const bool ok = m_Decoder.Decode(
        item.packet, item.detail, Due(CDecoder::PictureWallUs(item.detail)),
        [this](const AVFrame& picture, int64_t wallUs) { OnPicture(picture, wallUs); }, why);
    ++m_Packets;
    m_Decoded = m_Decoder.Decoded();
    if (!ok) {
        ++m_Errors;
        if (!m_bErrorSaid)
            Say("cannot decode a packet: " + why + " (further errors in this stream unlogged)");
        m_bErrorSaid = true;
    }
}

// On a grid of the rate's interval, so 15 pictures a second analysed at
// 10 take two of every three; a gap or a jump back starts it anew.
bool CAnalyser::Due(int64_t wallUs) const {
    // The rate must not be 0. At rate 10 the interval is 100000 us: with m_NextUs at 1000000, a
    // picture at 950000 is not due, but one at 0 is, being ten intervals back.
    const int64_t interval = 1000000 / m_Settings.rate;
    return m_NextUs == INT64_MIN || wallUs >= m_NextUs || m_NextUs - wallUs >= 10 * interval;
}

void CAnalyser::OnPicture(const AVFrame& picture, int64_t wallUs) {
    if (!Due(wallUs))
        return;
    const int64_t interval = 1000000 / m_Settings.rate;
    // At 15 pictures a second and rate 10, those at 0, 133333, 200000 and 333333 us are taken.
    // After 133333 the next is due at 200000, on the grid; counting from the picture itself would
    // give 233333 and lose the one at 200000. INT64_MIN is tested first because subtracting it
    // would overflow.
    m_NextUs = m_NextUs == INT64_MIN || wallUs - m_NextUs >= interval || wallUs < m_NextUs
                   ? wallUs + interval
                   : m_NextUs + interval;
    int w = 0, h = 0;
    if (!m_Decoder.Shrink(picture, m_Grid, w, h))
        return;
    m_LastPicture = std::chrono::steady_clock::now();
    ++m_Pictures;
    Report(m_Detector.Feed(m_Grid.data(), w, h, w, wallUs), &picture);
}

void CAnalyser::Report(Change change, const AVFrame* picture) {
    if (change == Change::kNone)
        return;
    const MotionEvent& e = m_Detector.Event();
    MotionDoc doc;
    doc.camera = m_Camera;
    doc.name = m_Name;
    doc.dir = m_Catalogue.Dir();
    doc.startUs = e.startUs;
    std::string line;
    if (change == Change::kStarted) {
        ++m_Events;
        doc.score = e.startScore;
        doc.box = e.startBox;
        std::vector<uint8_t> jpeg;
        std::string why;
        const std::string file = m_Name + "-" + FileStamp(e.startUs) + ".jpg";
        std::error_code ec;
        fs::create_directories(doc.dir, ec);
        if (picture == nullptr || !EncodeJpeg(*picture, jpeg, why)) {
            Say("no snapshot: " + why);
        } else {
            std::ofstream out(doc.dir + "/" + file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
            // Flushed before the document names the file, so a failed open or a full disk shows
            // here. The event is then still posted, without a snapshot.
            if (out.flush())
                doc.snapshot = file;
            else
                Say("cannot write the snapshot " + doc.dir + "/" + file);
        }
        line = "motion from " + IsoTime(e.startUs) + ", score " + Fixed(e.startScore) + " in " +
               Fixed(e.startBox.x) + "," + Fixed(e.startBox.y) + " " + Fixed(e.startBox.w) + "x" +
               Fixed(e.startBox.h) + (doc.snapshot.empty() ? "" : ", snapshot " + doc.snapshot);
    } else {
        doc.ended = true;
        doc.endUs = e.endUs;
        doc.score = e.peakScore;
        doc.box = e.box;
        // The snapshot's name was set in the start's document only, so the end takes it from the
        // catalogue entry with the same start time; it stays empty if there is none.
        for (const MotionDoc& known : m_Catalogue.Events())
            if (known.startUs == e.startUs)
                doc.snapshot = known.snapshot;
        line = "motion ended at " + IsoTime(e.endUs) + " after " +
               Fixed(double(e.endUs - e.startUs) / 1e6, 1) + " s, peak score " + Fixed(e.peakScore);
    }
    // Posted before it is catalogued, so a catalogue that cannot be written does not hold the
    // event back.
    m_Post(ToJson(doc));
    Say(line);
    if (!m_Catalogue.Append(doc))
        Say("cannot write its events catalogue in " + doc.dir + ": " + std::strerror(errno));
}

} // namespace ox::media
