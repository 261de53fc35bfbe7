// Recorded ranges as MP4 files: the segment reader in, the MP4 muxer out;
// planned first, then muxed again or copied from the segments.
#include "rangebuilder.h"

#include "segmentreader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace ox::live {

namespace {
constexpr AVRational kMicros{1, 1000000};
constexpr AVRational kOut{1, 90000};

// The index's room in the file: a fixed part and so much a packet (sizes,
// chunk offsets, composition offsets; one sample at most to a chunk). An
// estimate: where it falls short the plan tries again with more.
constexpr int64_t kRoomFixed = 64 * 1024;
constexpr int64_t kRoomPerPacket = 16;
constexpr int kPlanTries = 3;
// An hour at 100 frames a second with audio needs a tenth of it.
constexpr int64_t kMaxRoom = int64_t(64) << 20;
// The room's start (after the file type box) and the media data box's
// header after it lie within this margin of it.
constexpr int64_t kHeadMargin = 4096;
// How far before a range's start its first key frame may be, for the estimate.
constexpr int64_t kGroupUs = int64_t(30) * 1000000;
constexpr int kIoBytes = 64 * 1024;
constexpr int64_t kSeekMarginUs = 1000;
// A copy's step: what is final is said at least this often.
constexpr uint64_t kCopyChunk = uint64_t(4) << 20;

// Where the muxer's bytes go. In the plan: nowhere, but for those below the
// head's end, which are kept, and the count. In the write: into the file
// after the head, which is there already; the muxer's own bytes for the
// head (its header first, its index last) must come to the plan's.
class CRangeTarget {
public:
    CRangeTarget() = default;
    CRangeTarget(const RangePlan& plan, int fd, const WrittenFn& written)
        : m_HeadEnd(plan.head.size()), m_pExpected(&plan.head), m_Fd(fd), m_pWritten(&written),
          m_Final(plan.head.size()) {}
    ~CRangeTarget() {
        if (m_pIo) {
            av_freep(&m_pIo->buffer);
            avio_context_free(&m_pIo);
        }
    }
    CRangeTarget(const CRangeTarget&) = delete;
    CRangeTarget& operator=(const CRangeTarget&) = delete;

    // Null when out of memory.
    AVIOContext* Io() {
        if (m_pIo == nullptr) {
            auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBytes));
            if (buffer)
                m_pIo = avio_alloc_context(buffer, kIoBytes, 1, this, nullptr, &WriteFn, &SeekFn);
            if (m_pIo)
                m_pIo->direct = 1; // packets go through without a copy
            else
                av_free(buffer);
        }
        return m_pIo;
    }
    // The plan's: the room the index is given, before anything is written.
    void Reserve(int64_t room) {
        if (m_pExpected == nullptr)
            m_HeadEnd = m_CopyEnd = uint64_t(room + kHeadMargin);
    }
    // The plan's: the packet about to be written, read from `source` at
    // `offset` (-1: unknown).
    void Expect(const uint8_t* data, size_t bytes, uint32_t source, int64_t offset) {
        m_pNext = data;
        m_NextBytes = bytes;
        m_NextSource = source;
        m_NextOffset = offset;
    }
    // The plan's: whether every byte after the head is a packet as it was
    // read, in order; where each lies in its source.
    bool Copied() const { return m_bCopied && (m_End <= m_HeadEnd || m_CopyEnd == m_End); }
    std::vector<RangeRun>& Runs() { return m_Runs; }
    uint64_t Size() const { return m_End; }
    uint64_t Final() const { return m_Final; }
    // The write's: the head the muxer wrote is the plan's.
    bool SameHead() const { return m_pExpected && m_Head == *m_pExpected; }
    std::vector<uint8_t>& Head() { return m_Head; }
    const std::string& Error() const { return m_Error; }

private:
    static int WriteFn(void* opaque, uint8_t* buf, int n) {
        return static_cast<CRangeTarget*>(opaque)->Write(buf, size_t(n));
    }
    static int64_t SeekFn(void* opaque, int64_t offset, int whence) {
        auto* t = static_cast<CRangeTarget*>(opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE)
            return int64_t(t->m_End);
        const int64_t base = whence == SEEK_CUR   ? int64_t(t->m_Pos)
                             : whence == SEEK_END ? int64_t(t->m_End)
                                                  : 0;
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
            return AVERROR(EINVAL);
        if (offset < -base)
            return AVERROR(EINVAL);
        t->m_Pos = uint64_t(base + offset);
        return int64_t(t->m_Pos);
    }
    int Write(const uint8_t* buf, size_t n) {
        if (m_pExpected == nullptr && m_Pos + n > m_HeadEnd)
            Follow(buf, n);
        uint64_t pos = m_Pos;
        size_t left = n;
        if (pos < m_HeadEnd) {
            // Kept in both: the muxer writes some of it twice (a size it
            // learns at the end), so the write compares the head at its end.
            const size_t k = size_t(std::min<uint64_t>(left, m_HeadEnd - pos));
            if (m_Head.size() < pos + k)
                m_Head.resize(size_t(pos + k));
            std::memcpy(m_Head.data() + pos, buf, k);
            pos += k;
            buf += k;
            left -= k;
        }
        if (left > 0 && m_Fd >= 0) {
            for (size_t done = 0; done < left;) {
                const ssize_t w = ::pwrite(m_Fd, buf + done, left - done, off_t(pos + done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    m_Error = std::string("cannot write the range: ") +
                              std::strerror(w < 0 ? errno : ENOSPC);
                    return AVERROR(EIO);
                }
                done += size_t(w);
            }
            // Past the head the muxer writes in order: what follows the
            // final bytes without a hole is final too.
            if (pos <= m_Final && pos + left > m_Final) {
                m_Final = pos + left;
                if (*m_pWritten && !(*m_pWritten)(m_Final)) {
                    m_Error = "stopped";
                    return AVERROR_EXIT;
                }
            }
        }
        m_Pos = pos + left;
        m_End = std::max(m_End, m_Pos);
        return int(n);
    }

    // The plan's: a write past the head either goes on with the packets
    // as read, or makes the file one to mux again.
    void Follow(const uint8_t* buf, size_t n) {
        const uint64_t start = std::max(m_Pos, m_HeadEnd);
        if (buf != m_pNext || n != m_NextBytes || m_NextOffset < 0 || start != m_CopyEnd) {
            m_bCopied = false;
            return;
        }
        m_pNext = nullptr;
        RangeRun run{m_NextSource, uint64_t(m_NextOffset) + (start - m_Pos), m_Pos + n - start,
                     start};
        RangeRun* last = m_Runs.empty() ? nullptr : &m_Runs.back();
        if (last && last->source == run.source && last->offset + last->bytes == run.offset &&
            last->at + last->bytes == run.at)
            last->bytes += run.bytes;
        else
            m_Runs.push_back(run);
        m_CopyEnd = m_Pos + n;
    }

    uint64_t m_HeadEnd = 0;
    const uint8_t* m_pNext = nullptr;
    size_t m_NextBytes = 0;
    uint32_t m_NextSource = 0;
    int64_t m_NextOffset = -1;
    bool m_bCopied = true;
    uint64_t m_CopyEnd = 0;
    std::vector<RangeRun> m_Runs;
    const std::vector<uint8_t>* m_pExpected = nullptr; // the write's: the plan's head
    const int m_Fd = -1;
    const WrittenFn* m_pWritten = nullptr;
    AVIOContext* m_pIo = nullptr;
    uint64_t m_Pos = 0, m_End = 0;
    uint64_t m_Final = 0; // the write's: the file's first bytes that are final
    std::vector<uint8_t> m_Head;
    std::string m_Error;
};

class CRangeWriter {
public:
    // The plan's writer records every packet; the write's checks them.
    CRangeWriter(CRangeTarget& target, std::vector<uint32_t>* record,
                 const std::vector<uint32_t>* expect)
        : m_Target(target), m_pRecord(record), m_pExpect(expect) {}
    ~CRangeWriter() {
        if (m_pFormat) {
            m_pFormat->pb = nullptr; // the target's
            avformat_free_context(m_pFormat);
        }
    }
    CRangeWriter(const CRangeWriter&) = delete;
    CRangeWriter& operator=(const CRangeWriter&) = delete;

    // The room for the index: set by the write, found by the plan.
    void SetRoom(int64_t room) { m_Room = room; }
    // The source the next packets come from.
    void SetSource(uint32_t source) { m_Source = source; }
    void SetRoomEstimate(std::function<int64_t(const media::AudioParams*)> estimate) {
        m_Estimate = std::move(estimate);
    }
    int64_t Room() const { return m_Room; }
    bool Open(const media::StreamParams& p, const media::AudioParams* audio, std::string& error) {
        int rc = avformat_alloc_output_context2(&m_pFormat, nullptr, "mp4", nullptr);
        AVStream* st = rc >= 0 && m_pFormat ? avformat_new_stream(m_pFormat, nullptr) : nullptr;
        AVIOContext* io = m_Target.Io();
        if (io == nullptr || st == nullptr || !media::ToCodecParameters(p, *st->codecpar)) {
            error = "out of memory";
            return false;
        }
        if (audio != nullptr) {
            AVStream* ast = avformat_new_stream(m_pFormat, nullptr);
            if (ast == nullptr || !media::ToCodecParameters(*audio, *ast->codecpar)) {
                error = "out of memory";
                return false;
            }
            ast->time_base = audio->timeBase;
            m_Audio = *audio;
            m_bAudio = true;
        }
        if (p.codec == VDZ_CODEC_H265)
            st->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        st->time_base = kOut;
        if (p.frameRate.num > 0 && p.frameRate.den > 0)
            st->avg_frame_rate = p.frameRate;
        if (m_Room == 0 && m_Estimate)
            m_Room = m_Estimate(audio);
        m_Target.Reserve(m_Room);
        m_pFormat->pb = io;
        m_pFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
        // The index goes into room kept before the samples, so the file's
        // first bytes are the same in the plan and in the write.
        AVDictionary* options = nullptr;
        av_dict_set_int(&options, "moov_size", m_Room, 0);
        rc = avformat_write_header(m_pFormat, &options);
        av_dict_free(&options);
        if (rc < 0) {
            error = "cannot write the range: " + media::AvError(rc);
            return false;
        }
        return true;
    }
    bool Write(AVPacket* pkt, int64_t outDts, std::string& error) {
        const int64_t offset =
            pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE ? pkt->pts - pkt->dts : 0;
        if (outDts <= m_LastDts)
            outDts = m_LastDts + 1;
        m_LastDts = outDts;
        pkt->dts = outDts;
        pkt->pts = outDts + offset;
        pkt->duration = 0;
        pkt->stream_index = 0;
        return Mux(pkt, "cannot write a packet: ", error);
    }
    // An audio packet, its dts in the audio's own time base.
    bool WriteAudio(AVPacket* pkt, int64_t outDts, std::string& error) {
        if (outDts <= m_LastAudioDts)
            outDts = m_LastAudioDts + std::max<int64_t>(1, pkt->duration);
        m_LastAudioDts = outDts;
        pkt->dts = pkt->pts = outDts;
        pkt->stream_index = 1;
        av_packet_rescale_ts(pkt, m_Audio.timeBase, m_pFormat->streams[1]->time_base);
        return Mux(pkt, "cannot write an audio packet: ", error);
    }
    bool HasAudio() const { return m_bAudio; }
    const media::AudioParams& Audio() const { return m_Audio; }
    // rc of the muxer's end; EINVAL when the index did not fit its room.
    int Close(std::string& error) {
        const int rc = av_write_trailer(m_pFormat);
        if (rc < 0)
            error = "cannot finish the file: " + media::AvError(rc);
        return rc;
    }
    size_t Checked() const { return m_Checked; }

private:
    bool Mux(AVPacket* pkt, const char* what, std::string& error) {
        if (!Check(pkt, error))
            return false;
        m_Target.Expect(pkt->data, size_t(pkt->size), m_Source, pkt->pos);
        pkt->pos = -1;
        const int rc = av_write_frame(m_pFormat, pkt);
        m_Target.Expect(nullptr, 0, 0, -1);
        if (rc < 0)
            error = what + media::AvError(rc);
        return rc >= 0;
    }
    bool Check(const AVPacket* pkt, std::string& error) {
        const uint32_t id =
            (uint32_t(pkt->size) & 0x7fffffffu) | (pkt->stream_index ? 1u << 31 : 0);
        if (m_pRecord)
            m_pRecord->push_back(id);
        if (m_pExpect) {
            if (m_Checked >= m_pExpect->size() || (*m_pExpect)[m_Checked] != id) {
                error = "the recording changed while its range was written";
                return false;
            }
            ++m_Checked;
        }
        return true;
    }

    CRangeTarget& m_Target;
    std::vector<uint32_t>* const m_pRecord;
    const std::vector<uint32_t>* const m_pExpect;
    size_t m_Checked = 0;
    uint32_t m_Source = 0;
    int64_t m_Room = 0;
    std::function<int64_t(const media::AudioParams*)> m_Estimate;
    AVFormatContext* m_pFormat = nullptr;
    int64_t m_LastDts = INT64_MIN, m_LastAudioDts = INT64_MIN;
    bool m_bAudio = false;
    media::AudioParams m_Audio;
};

// The segment's audio where the range's file can carry it.
const media::AudioParams* RangeAudio(const media::CSegmentReader& reader) {
    return reader.HasAudio() && media::Mp4CarriesAudio(reader.Audio().codec) ? &reader.Audio()
                                                                             : nullptr;
}

// A packet's wall time: the segment's start plus its distance from the
// segment's first packet.
int64_t WallUs(const media::SegmentDoc& seg, int64_t firstDts, const AVPacket* pkt,
               AVRational base) {
    const int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    return seg.startUs + av_rescale_q(dts - firstDts, base, kMicros);
}

// The packets of the range into `writer`: false with out.error set when
// nothing was written, or a write failed. `closed` is the muxer's end.
// A file as it is now; false when it cannot be seen.
bool Describe(const std::string& path, RangeSource& source) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    source.path = path;
    source.device = uint64_t(st.st_dev);
    source.inode = uint64_t(st.st_ino);
    source.size = uint64_t(st.st_size);
    source.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool Same(const RangeSource& a, const RangeSource& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedNs == b.modifiedNs;
}

// `sources`, the plan's: each segment read, as it was.
bool Remux(const std::vector<media::SegmentDoc>& catalogue, int64_t fromUs, int64_t toUs,
           CRangeWriter& writer, RangeOutcome& out, int& closed,
           std::vector<RangeSource>* sources = nullptr) {
    out = RangeOutcome();
    closed = 0;
    bool open = false;
    media::StreamParams params;
    int64_t baseUs = 0;
    // From the latest key frame at or before fromUs, with their wall times.
    std::deque<std::pair<AVPacket*, int64_t>> pending;
    AVPacket* pkt = av_packet_alloc();
    auto drop = [&] {
        for (auto& p : pending)
            av_packet_free(&p.first);
        pending.clear();
    };
    bool done = false, failed = false;
    for (const media::SegmentDoc& seg : catalogue) {
        if (done || failed || pkt == nullptr)
            break;
        if (seg.endUs <= fromUs || seg.startUs >= toUs)
            continue;
        media::CSegmentReader reader;
        std::string error;
        const std::string path = seg.dir + "/" + seg.file;
        RangeSource before, after;
        const bool seen = sources && Describe(path, before);
        if (!reader.Open(path, error))
            continue; // deleted by retention meanwhile, or damaged: its time stays a gap
        if (sources) {
            // Replaced while it was opened: not one to copy from.
            if (!seen || !Describe(path, after) || !Same(before, after))
                before.path.clear();
            writer.SetSource(uint32_t(sources->size()));
            sources->push_back(before);
        }
        const AVRational base = reader.Params().timeBase;
        if (open && !reader.Params().SameStream(params)) {
            out.cut = true;
            break;
        }
        int64_t firstDts = AV_NOPTS_VALUE;
        // A range starting well into a segment starts reading at its key
        // frame: a little before, so that it is the one a read from the
        // start would find.
        if (!open && fromUs - kSeekMarginUs > seg.startUs &&
            !reader.SeekFromFirst(fromUs - kSeekMarginUs - seg.startUs, firstDts))
            firstDts = AV_NOPTS_VALUE;
        bool videoDone = false; // the range's end was reached
        const media::AudioParams* audio = RangeAudio(reader);
        // A later segment's audio goes on only in the track it matches.
        const bool bAudio =
            audio != nullptr && (!open || (writer.HasAudio() && audio->SameStream(writer.Audio())));
        const AVRational audioBase = audio ? audio->timeBase : AVRational{1, 1};
        // An audio dts moved onto the file's time line, in its own time base.
        const auto audioDts = [&](int64_t in) {
            return in + av_rescale_q(seg.startUs - baseUs, kMicros, audioBase) -
                   av_rescale_q(firstDts, base, audioBase);
        };
        while (bAudio ? reader.NextAny(pkt) : reader.Next(pkt)) {
            const int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
            if (reader.IsAudio(pkt)) {
                // On the video's time line; none before its first picture.
                if (firstDts == AV_NOPTS_VALUE || dts == AV_NOPTS_VALUE) {
                    av_packet_unref(pkt);
                    continue;
                }
                const int64_t wall = seg.startUs + av_rescale_q(dts, audioBase, kMicros) -
                                     av_rescale_q(firstDts, base, kMicros);
                if (wall >= toUs && videoDone) {
                    av_packet_unref(pkt);
                    done = true;
                    break;
                }
                if (wall >= toUs || (!open && pending.empty())) {
                    av_packet_unref(pkt);
                    continue;
                }
                if (!open) {
                    AVPacket* kept = av_packet_clone(pkt);
                    av_packet_unref(pkt);
                    if (kept != nullptr)
                        pending.emplace_back(kept, wall);
                    continue;
                }
                bool ok = true;
                if (wall >= baseUs)
                    ok = writer.WriteAudio(pkt, audioDts(dts), out.error);
                av_packet_unref(pkt);
                if (!ok) {
                    failed = true;
                    break;
                }
                continue;
            }
            if (firstDts == AV_NOPTS_VALUE)
                firstDts = dts;
            const int64_t wall = WallUs(seg, firstDts, pkt, base);
            const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            if (wall >= toUs || videoDone) {
                // A fragment holds its video before its audio: the audio up
                // to the end is still to come.
                av_packet_unref(pkt);
                videoDone = true;
                if (!bAudio) {
                    done = true;
                    break;
                }
                continue;
            }
            if (!open) {
                // Until the range begins, keep only the latest key frame's group.
                if (key && (wall <= fromUs || pending.empty()))
                    drop();
                if (!key && pending.empty()) {
                    av_packet_unref(pkt);
                    continue;
                }
                AVPacket* kept = av_packet_clone(pkt);
                av_packet_unref(pkt);
                if (kept == nullptr) {
                    out.error = "out of memory";
                    failed = true;
                    break;
                }
                pending.emplace_back(kept, wall);
                if (wall < fromUs)
                    continue;
                params = reader.Params();
                if (!writer.Open(params, audio, out.error)) {
                    failed = true;
                    break;
                }
                open = true;
                baseUs = pending.front().second;
                out.firstUs = baseUs;
                for (auto& [p, w] : pending) {
                    if (reader.IsAudio(p)) {
                        const int64_t ad = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
                        if (w >= baseUs && !writer.WriteAudio(p, audioDts(ad), out.error)) {
                            failed = true;
                            break;
                        }
                        continue;
                    }
                    out.lastUs = w;
                    if (!writer.Write(p, av_rescale_q(w - baseUs, kMicros, kOut), out.error)) {
                        failed = true;
                        break;
                    }
                    ++out.packets;
                }
                drop();
                continue;
            }
            out.lastUs = wall;
            const bool ok =
                writer.Write(pkt, av_rescale_q(wall - baseUs, kMicros, kOut), out.error);
            av_packet_unref(pkt);
            if (!ok) {
                failed = true;
                break;
            }
            ++out.packets;
        }
        done |= videoDone;
    }
    drop();
    av_packet_free(&pkt);
    if (!open && !failed && out.error.empty())
        out.error = "nothing recorded in the range";
    if (open && !failed) {
        closed = writer.Close(out.error);
        failed = closed < 0;
    }
    return open && !failed;
}

// The packets the plan's index is to hold room for, from the catalogue's
// counts: the overlapping part of each segment, with a group before the
// start; and the seconds they cover, for audio.
void PacketsAround(const std::vector<media::SegmentDoc>& catalogue, int64_t fromUs, int64_t toUs,
                   double& packets, double& seconds) {
    packets = 0;
    seconds = 0;
    for (const media::SegmentDoc& seg : catalogue) {
        const int64_t lo = std::max(seg.startUs, fromUs - kGroupUs), hi = std::min(seg.endUs, toUs);
        if (hi <= lo)
            continue;
        const double part = double(hi - lo) / double(std::max<int64_t>(1, seg.endUs - seg.startUs));
        packets += double(seg.frames) * std::min(1.0, part) + 1;
        seconds += double(hi - lo) / 1e6;
    }
}

bool PWriteAll(int fd, const uint8_t* data, size_t n, uint64_t at) {
    for (size_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(fd, data + done, n - done, off_t(at + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = ENOSPC;
            return false;
        }
        done += size_t(w);
    }
    return true;
}
// Copies `bytes` from `from` at `offset` to `to` at `at`, in the kernel
// where it can (no copy through user space, and none at all on file
// systems that share extents). False with errno set; ENODATA when `from`
// ends early.
bool CopyBytes(int from, uint64_t offset, int to, uint64_t at, uint64_t bytes) {
    bool kernel = true;
    std::vector<uint8_t> buffer;
    while (bytes > 0) {
        const size_t chunk = size_t(std::min<uint64_t>(bytes, kCopyChunk));
        ssize_t n = -1;
        if (kernel) {
            loff_t in = loff_t(offset), out = loff_t(at);
            n = ::copy_file_range(from, &in, to, &out, chunk, 0);
            if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                kernel = false; // read and write it ourselves
                continue;
            }
        } else {
            buffer.resize(chunk);
            n = ::pread(from, buffer.data(), chunk, off_t(offset));
            if (n > 0 && !PWriteAll(to, buffer.data(), size_t(n), at))
                return false;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENODATA;
            return false;
        }
        offset += uint64_t(n);
        at += uint64_t(n);
        bytes -= uint64_t(n);
    }
    return true;
}

// The planned file's bytes after its head, copied from the segments the
// plan read, each still the file it was.
bool CopyRuns(const RangePlan& plan, int fd, const WrittenFn& written, std::string& error) {
    std::vector<int> open(plan.sources.size(), -1);
    const auto closeAll = [&] {
        for (int f : open)
            if (f >= 0)
                ::close(f);
    };
    uint64_t final = plan.head.size();
    for (const RangeRun& run : plan.runs) {
        int& from = open[run.source];
        if (from < 0) {
            const RangeSource& want = plan.sources[run.source];
            RangeSource now;
            from = ::open(want.path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (from >= 0 && ::fstat(from, &st) == 0) {
                now.device = uint64_t(st.st_dev);
                now.inode = uint64_t(st.st_ino);
                now.size = uint64_t(st.st_size);
                now.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            }
            if (from < 0 || !Same(want, now)) {
                closeAll();
                error = "the recording changed while its range was written";
                return false;
            }
        }
        for (uint64_t done = 0; done < run.bytes;) {
            const uint64_t step = std::min(run.bytes - done, kCopyChunk);
            if (run.at + done != final || !CopyBytes(from, run.offset + done, fd, final, step)) {
                const int why = run.at + done != final ? ENODATA : errno;
                closeAll();
                error = why == ENODATA
                            ? "the recording changed while its range was written"
                            : std::string("cannot write the range: ") + std::strerror(why);
                return false;
            }
            done += step;
            final += step;
            if (written && !written(final)) {
                closeAll();
                error = "stopped";
                return false;
            }
        }
    }
    closeAll();
    if (final != plan.size) {
        error = "the recording changed while its range was written";
        return false;
    }
    return true;
}
} // namespace

bool PlanRange(const std::vector<media::SegmentDoc>& catalogue, int64_t fromUs, int64_t toUs,
               RangePlan& plan) {
    double videoPackets = 0, seconds = 0;
    PacketsAround(catalogue, fromUs, toUs, videoPackets, seconds);
    for (int attempt = 0, scale = 1; attempt < kPlanTries; ++attempt, scale *= 4) {
        plan = RangePlan();
        const auto estimate = [&](const media::AudioParams* audio) {
            double packets = videoPackets, fixed = kRoomFixed;
            if (audio != nullptr) {
                const uint32_t frame = audio->frameSize ? audio->frameSize : 1024;
                packets += seconds * (double(audio->sampleRate) / frame + 2);
                fixed += double(audio->extradata.size());
            }
            const double room = (fixed + packets * kRoomPerPacket) * scale;
            return room < double(kMaxRoom) ? int64_t(room) : kMaxRoom;
        };
        CRangeTarget target;
        CRangeWriter writer(target, &plan.packets, nullptr);
        writer.SetRoomEstimate(estimate);
        int closed = 0;
        const bool ok = Remux(catalogue, fromUs, toUs, writer, plan.outcome, closed, &plan.sources);
        if (!ok && closed == AVERROR(EINVAL) && attempt + 1 < kPlanTries &&
            writer.Room() < kMaxRoom)
            continue; // the index did not fit its room
        if (!ok)
            return false;
        plan.room = writer.Room();
        plan.size = target.Size();
        plan.head = std::move(target.Head());
        plan.head.resize(size_t(std::min<uint64_t>(plan.size, uint64_t(plan.room + kHeadMargin))));
        plan.copied = target.Copied();
        for (const RangeRun& run : target.Runs())
            plan.copied &= !plan.sources[run.source].path.empty();
        if (plan.copied)
            plan.runs = std::move(target.Runs());
        return true;
    }
    return false;
}

bool WriteRange(const std::vector<media::SegmentDoc>& catalogue, int64_t fromUs, int64_t toUs,
                const RangePlan& plan, int fd, const WrittenFn& written, std::string& error) {
    if (!PWriteAll(fd, plan.head.data(), plan.head.size(), 0)) {
        error = std::string("cannot write the range: ") + std::strerror(errno);
        return false;
    }
    if (written && !written(plan.head.size())) {
        error = "stopped";
        return false;
    }
    if (plan.copied)
        return CopyRuns(plan, fd, written, error);
    CRangeTarget target(plan, fd, written);
    CRangeWriter writer(target, nullptr, &plan.packets);
    writer.SetRoom(plan.room);
    RangeOutcome out;
    int closed = 0;
    const bool ok = Remux(catalogue, fromUs, toUs, writer, out, closed);
    if (!target.Error().empty()) {
        error = target.Error(); // the cause of the muxer's failure, if it failed
        return false;
    }
    if (!ok) {
        error = out.error == "nothing recorded in the range"
                    ? "the recording changed while its range was written"
                    : out.error;
        return false;
    }
    if (writer.Checked() != plan.packets.size() || target.Size() != plan.size ||
        target.Final() != plan.size || !target.SameHead()) {
        error = "the recording changed while its range was written";
        return false;
    }
    return true;
}

bool BuildRange(const std::vector<media::SegmentDoc>& catalogue, int64_t fromUs, int64_t toUs,
                const std::string& path, RangeOutcome& out) {
    RangePlan plan;
    if (!PlanRange(catalogue, fromUs, toUs, plan)) {
        out = plan.outcome;
        return false;
    }
    out = plan.outcome;
    // The file must not exist: a name in use is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        out.error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = WriteRange(catalogue, fromUs, toUs, plan, fd, {}, out.error);
    if (::close(fd) != 0 && ok) {
        out.error = std::string("cannot write the range: ") + std::strerror(errno);
        std::remove(path.c_str());
        return false;
    }
    if (!ok)
        std::remove(path.c_str());
    return ok;
}

} // namespace ox::live
