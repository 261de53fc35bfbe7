// Export files from playback replies.
#include "exporter.h"

#include "catalogue.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace fs = std::filesystem;

namespace ox::media {

// Joins replayed segments into MP4 files. Stream parameters arm a segment start; the next packet
// then creates a file if none is open, or sets the offset that places the segment on the open
// file's time line. A different stream, undecodable parameters or the end reply closes the file,
// and only one that closes without error counts in the results. After a failed create or write the
// start is no longer armed, so packets are dropped until the next parameters.
void CExporter::Finish() {
    if (!m_pWriter)
        return;
    if (m_pWriter->Close()) {
        m_Files.push_back(m_Path);
        m_Frames += m_pWriter->Frames();
        m_Log("wrote " + m_Path + ": " + std::to_string(m_pWriter->Frames()) + " frames");
    } else {
        m_Log("cannot finish " + m_Path + ": " + m_pWriter->Error());
    }
    m_pWriter.reset();
}

bool CExporter::OpenFile(const _MediaPacketDetail& d) {
    std::error_code ec;
    fs::create_directories(m_Directory, ec);
    std::string name = ValidCameraName(m_Segment.name) ? m_Segment.name : "camera";
    m_Path = m_Directory + "/" + name + "-" + FileStamp(d.wallUs) + ".mp4";
    for (int n = 1; fs::exists(m_Path, ec) && n < 100; ++n)
        m_Path =
            m_Directory + "/" + name + "-" + FileStamp(d.wallUs) + "-" + std::to_string(n) + ".mp4";
    auto writer = std::make_unique<CSegmentWriter>();
    const AudioParams* audio = SegmentAudio();
    if (!writer->Open(m_Path, m_Segment, audio)) {
        m_Log("cannot create " + m_Path + ": " + writer->Error());
        return false;
    }
    m_pWriter = std::move(writer);
    m_Params = m_Segment;
    m_Audio = audio ? *audio : AudioParams();
    m_LastAudioDts = INT64_MIN;
    m_Offset = 0;
    m_OriginWallUs = d.wallUs;
    m_OriginDts = d.dts != VDZ_NO_TIMESTAMP ? d.dts : d.pts;
    m_LastDts = INT64_MIN;
    m_LastDuration = 0;
    return true;
}

const AudioParams* CExporter::SegmentAudio() const {
    return m_bSegmentAudio && Mp4CarriesAudio(m_SegmentAudio.codec) ? &m_SegmentAudio : nullptr;
}

void CExporter::OnPacket(const KeptEvent& e, const _MediaPacketDetail& d) {
    if (m_pWriter && m_bSegmentStart) {
        // A file keeps the audio track it began with, or none.
        const AudioParams* audio = SegmentAudio();
        if ((audio != nullptr) != m_pWriter->HasAudio() ||
            (audio != nullptr && !audio->SameStream(m_Audio))) {
            m_Log("the audio changes: the rest goes into a new file");
            Finish();
        }
    }
    if (!m_pWriter) {
        if (!m_bSegmentStart)
            return; // the rest of a segment whose file could not be made
        m_bSegmentStart = false;
        if (!OpenFile(d))
            return;
    }
    const AVRational in{int(d.timeBaseNum), int(d.timeBaseDen)}, out = m_Params.timeBase;
    auto rescale = [&](int64_t t) {
        return t == VDZ_NO_TIMESTAMP ? t : av_rescale_q(t, in, out) + m_Offset;
    };
    const int64_t rawDts = d.dts != VDZ_NO_TIMESTAMP ? d.dts : d.pts;
    if (m_bSegmentStart) {
        m_bSegmentStart = false;
        // Where the wall clock puts it, but after what is written.
        int64_t at =
            m_OriginDts + av_rescale_q(d.wallUs - m_OriginWallUs, AVRational{1, 1000000}, out);
        if (m_LastDts != INT64_MIN)
            at = std::max(at, m_LastDts + std::max<int64_t>(m_LastDuration, 1));
        m_Offset = 0;
        if (rawDts != VDZ_NO_TIMESTAMP)
            m_Offset = at - av_rescale_q(rawDts, in, out);
        m_bAudioStart = true;
    }
    const int64_t dts = rescale(rawDts), duration = av_rescale_q(d.duration, in, out);
    if (!m_pWriter->Write(e.data, e.length, rescale(d.pts), rescale(d.dts), duration,
                          d.keyFrame == 1)) {
        m_Log("cannot write " + m_Path + ": " + m_pWriter->Error());
        m_pWriter->Abandon();
        m_pWriter.reset();
        return;
    }
    if (dts != VDZ_NO_TIMESTAMP) {
        m_LastDts = dts;
        m_LastDuration = duration;
    }
}

// A segment's first audio packet is placed where the wall clock puts it
// against the file's video; the rest follow their stamps, always after the
// last.
void CExporter::OnAudio(const KeptEvent& e, const _MediaPacketDetail& d) {
    if (!m_pWriter || !m_pWriter->HasAudio() || vdz_media_packet_media(&d) != VDZ_MEDIA_AUDIO ||
        e.length > VDZ_MEDIA_MAX_AUDIO_PACKET)
        return;
    const AVRational in{int(d.timeBaseNum), int(d.timeBaseDen)}, out = m_Audio.timeBase;
    const int64_t raw = d.dts != VDZ_NO_TIMESTAMP ? d.dts : d.pts;
    if (raw == VDZ_NO_TIMESTAMP)
        return;
    const int64_t mine = av_rescale_q(raw, in, out);
    if (m_bAudioStart) {
        m_bAudioStart = false;
        const int64_t at = av_rescale_q(m_OriginDts, m_Params.timeBase, out) +
                           av_rescale_q(d.wallUs - m_OriginWallUs, AVRational{1, 1000000}, out);
        m_AudioOffset = at - mine;
    }
    int64_t dts = mine + m_AudioOffset;
    const int64_t duration = d.duration > 0 ? av_rescale_q(d.duration, in, out) : 0;
    if (m_LastAudioDts != INT64_MIN && dts <= m_LastAudioDts) {
        dts = m_LastAudioDts + std::max<int64_t>(duration, 1);
        m_AudioOffset = dts - mine;
    }
    if (!m_pWriter->WriteAudio(e.data, e.length, dts, dts, duration)) {
        m_Log("cannot write " + m_Path + ": " + m_pWriter->Error());
        m_pWriter->Abandon();
        m_pWriter.reset();
        return;
    }
    m_LastAudioDts = dts;
}

void CExporter::Handle(const KeptEvent& e) {
    if (e.type == VDZ_MEDIA_TYPE_PLAY_PARAMS) {
        StreamParams p;
        if (!DecodeParams(e.data, e.length, p)) {
            m_Log("playback sent parameters that do not decode");
            Finish();
            m_bSegmentStart = false;
            return;
        }
        if (m_pWriter && !p.SameStream(m_Params)) {
            m_Log("the stream changes to " + std::string(CodecName(p.codec)) + " " +
                  std::to_string(p.width) + "x" + std::to_string(p.height) +
                  ": the rest goes into a new file");
            Finish();
        }
        m_Segment = std::move(p);
        m_bSegmentStart = true;
        m_bSegmentAudio = false;
    } else if (e.type == VDZ_MEDIA_TYPE_PLAY_AUDIO_PARAMS) {
        AudioParams a;
        m_bSegmentAudio = m_bSegmentStart && DecodeAudioParams(e.data, e.length, a);
        if (m_bSegmentAudio)
            m_SegmentAudio = std::move(a);
    } else if (e.type == VDZ_MEDIA_TYPE_PLAY_AUDIO) {
        _MediaPacketDetail d;
        if (vdz_media_get_packet(&e.detail, &d) && e.data != nullptr && !m_bSegmentStart)
            OnAudio(e, d);
    } else if (e.type == VDZ_MEDIA_TYPE_PLAY_PACKET) {
        _MediaPacketDetail d;
        if (!vdz_media_get_packet(&e.detail, &d) || e.data == nullptr)
            return;
        OnPacket(e, d);
    } else if (e.type == VDZ_MEDIA_TYPE_PLAY_END) {
        Finish();
        _MediaPlayEnd end{};
        if (e.data && e.length == sizeof end)
            std::memcpy(&end, e.data, sizeof end);
        static const char* const kStatus[] = {"complete", "nothing recorded in the range",
                                              "the request was refused as malformed",
                                              "a segment could not be read",
                                              "the player is busy; ask again later"};
        m_Log(std::string("playback ended: ") +
              (end.status < std::size(kStatus) ? kStatus[end.status] : "?") + ", " +
              std::to_string(end.segments) + " segments, " + std::to_string(end.packets) +
              " packets");
        m_bDone = true;
    }
}

} // namespace ox::media
