// Segment files read back.
#include "segmentreader.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace ox::media {

// Opens a media file, picks one video stream and hands out its packets, skipping the others. Open
// must succeed before Next can deliver; Probe runs both on a reader of its own to count packets
// and measure the length. The format context lives from Open to the next Open or the destructor.
CSegmentReader::~CSegmentReader() {
    if (m_pInput)
        avformat_close_input(&m_pInput);
}

bool CSegmentReader::Open(const std::string& path, std::string& error) {
    if (m_pInput)
        avformat_close_input(&m_pInput);
    m_Path = path;
    int rc = avformat_open_input(&m_pInput, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        error = AvError(rc);
        return false;
    }
    rc = av_find_best_stream(m_pInput, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (rc < 0) {
        error = "no video stream: " + AvError(rc);
        avformat_close_input(&m_pInput);
        return false;
    }
    m_Stream = rc;
    m_Params = ParamsFromStream(*m_pInput->streams[m_Stream], 0, "");
    m_AudioStream = -1;
    rc = av_find_best_stream(m_pInput, AVMEDIA_TYPE_AUDIO, -1, m_Stream, nullptr, 0);
    std::string why;
    if (rc >= 0 && AudioParamsFromStream(*m_pInput->streams[rc], 0, m_Audio, why))
        m_AudioStream = rc;
    return true;
}

bool CSegmentReader::NextAny(AVPacket* pkt) { return Read(pkt, true); }

bool CSegmentReader::Next(AVPacket* pkt) { return Read(pkt, false); }

bool CSegmentReader::Read(AVPacket* pkt, bool withAudio) {
    if (m_pInput == nullptr)
        return false;
    for (;;) {
        int rc = av_read_frame(m_pInput, pkt);
        if (rc == AVERROR_EOF)
            return false;
        if (rc < 0) {
            m_Error = AvError(rc);
            return false;
        }
        if (pkt->size > 0 &&
            (pkt->stream_index == m_Stream ||
             (withAudio && IsAudio(pkt) && pkt->size <= int(VDZ_MEDIA_MAX_AUDIO_PACKET))))
            return true;
        av_packet_unref(pkt);
    }
}

bool CSegmentReader::SeekFromFirst(int64_t offsetUs, int64_t& firstDts) {
    AVPacket* pkt = av_packet_alloc();
    const bool any = pkt != nullptr && Next(pkt);
    const int64_t first = any ? (pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts) : AV_NOPTS_VALUE;
    av_packet_free(&pkt);
    if (!any)
        return false;
    if (first == AV_NOPTS_VALUE ||
        av_seek_frame(m_pInput, m_Stream,
                      first + av_rescale_q(offsetUs, AVRational{1, 1000000}, m_Params.timeBase),
                      AVSEEK_FLAG_BACKWARD) < 0) {
        // Read from the start again, the packet taken included.
        std::string error;
        if (!Open(std::string(m_Path), error))
            m_Error = error;
        return false;
    }
    firstDts = first;
    return true;
}

bool CSegmentReader::Probe(const std::string& path, Summary& out, std::string& error) {
    CSegmentReader reader;
    if (!reader.Open(path, error))
        return false;
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr) {
        error = "out of memory";
        return false;
    }
    int64_t first = AV_NOPTS_VALUE, end = AV_NOPTS_VALUE;
    out = Summary();
    while (reader.Next(pkt)) {
        int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        if (dts != AV_NOPTS_VALUE) {
            if (first == AV_NOPTS_VALUE)
                first = dts;
            // The furthest end is kept, so a packet out of order cannot shorten the length: dts 0,
            // 40 and 80 with 40 each give 120.
            end = std::max(end == AV_NOPTS_VALUE ? dts : end, dts + pkt->duration);
        }
        ++out.frames;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    if (first != AV_NOPTS_VALUE)
        out.durationUs =
            av_rescale_q(end - first, reader.Params().timeBase, AVRational{1, 1000000});
    if (out.frames == 0)
        error = reader.Error().empty() ? "no packets" : reader.Error();
    return out.frames > 0;
}

} // namespace ox::media
