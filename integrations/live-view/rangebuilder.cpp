// Recorded ranges as MP4 files: segment reader in, the MP4 muxer out.
#include "rangebuilder.h"

#include "segmentreader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace ox::live {

namespace {
constexpr AVRational kMicros{1, 1000000};
constexpr AVRational kOut{1, 90000};

class CRangeWriter {
public:
    ~CRangeWriter() {
        if (m_pFormat) {
            if (m_pFormat->pb)
                avio_closep(&m_pFormat->pb);
            avformat_free_context(m_pFormat);
        }
    }
    bool Open(const std::string& path, const media::StreamParams& p,
              const media::AudioParams* audio, std::string& error) {
        int rc = avformat_alloc_output_context2(&m_pFormat, nullptr, "mp4", path.c_str());
        AVStream* st = rc >= 0 && m_pFormat ? avformat_new_stream(m_pFormat, nullptr) : nullptr;
        if (st == nullptr || !media::ToCodecParameters(p, *st->codecpar)) {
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
        // The file must not exist: a name in use is never overwritten.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
        ::close(fd);
        m_bCreated = true;
        rc =
            avio_open2(&m_pFormat->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
        if (rc >= 0) {
            AVDictionary* options = nullptr;
            av_dict_set(&options, "movflags", "faststart", 0);
            rc = avformat_write_header(m_pFormat, &options);
            av_dict_free(&options);
        }
        if (rc < 0) {
            error = "cannot write " + path + ": " + media::AvError(rc);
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
        pkt->pos = -1;
        const int rc = av_write_frame(m_pFormat, pkt);
        if (rc < 0)
            error = "cannot write a packet: " + media::AvError(rc);
        return rc >= 0;
    }
    // An audio packet, its dts in the audio's own time base.
    bool WriteAudio(AVPacket* pkt, int64_t outDts, std::string& error) {
        if (outDts <= m_LastAudioDts)
            outDts = m_LastAudioDts + std::max<int64_t>(1, pkt->duration);
        m_LastAudioDts = outDts;
        pkt->dts = pkt->pts = outDts;
        pkt->stream_index = 1;
        pkt->pos = -1;
        av_packet_rescale_ts(pkt, m_Audio.timeBase, m_pFormat->streams[1]->time_base);
        const int rc = av_write_frame(m_pFormat, pkt);
        if (rc < 0)
            error = "cannot write an audio packet: " + media::AvError(rc);
        return rc >= 0;
    }
    bool HasAudio() const { return m_bAudio; }
    const media::AudioParams& Audio() const { return m_Audio; }
    bool Close(std::string& error) {
        const int rc = av_write_trailer(m_pFormat);
        if (rc < 0)
            error = "cannot finish the file: " + media::AvError(rc);
        return rc >= 0;
    }
    bool Created() const { return m_bCreated; }

private:
    AVFormatContext* m_pFormat = nullptr;
    int64_t m_LastDts = INT64_MIN, m_LastAudioDts = INT64_MIN;
    bool m_bCreated = false; // the file is ours to remove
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
} // namespace

bool BuildRange(const std::vector<media::SegmentDoc>& catalogue, int64_t fromUs, int64_t toUs,
                const std::string& path, RangeOutcome& out) {
    out = RangeOutcome();
    CRangeWriter writer;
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
        if (!reader.Open(seg.dir + "/" + seg.file, error))
            continue; // deleted by retention meanwhile, or damaged: its time stays a gap
        const AVRational base = reader.Params().timeBase;
        if (open && !reader.Params().SameStream(params)) {
            out.cut = true;
            break;
        }
        int64_t firstDts = AV_NOPTS_VALUE;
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
                if (!writer.Open(path, params, audio, out.error)) {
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
    if (open && !failed && !writer.Close(out.error))
        failed = true;
    if (!open || failed) {
        if (writer.Created())
            std::remove(path.c_str());
        return false;
    }
    return true;
}

} // namespace ox::live
