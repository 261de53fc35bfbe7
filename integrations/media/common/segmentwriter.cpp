// Fragmented MP4 segment files. Called by the recorder's writer thread and
// the export client's.
#include "segmentwriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace ox::media {

// Writes one encoded video stream into an MP4 file made of fragments. Open creates the file and
// its header, Write feeds packets to the muxer, and Close adds the trailer and syncs. The muxer's
// output goes through an I/O buffer to WritePacket, which passes it to the byte sink and records
// the errno that Fail puts in the message. Release frees everything and can be called repeatedly.
ssize_t CByteSink::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

CSegmentWriter::CSegmentWriter(CByteSink* sink) : m_pSink(sink ? sink : &m_DefaultSink) {}

CSegmentWriter::~CSegmentWriter() {
    if (IsOpen())
        Abandon();
    Release();
}

int CSegmentWriter::WritePacket(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<CSegmentWriter*>(opaque);
    int done = 0;
    while (done < size) {
        ssize_t n = self->m_pSink->Write(self->m_Fd, buf + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno and is taken as a full disk.
            self->m_WriteErrno = n < 0 ? errno : ENOSPC;
            if (self->m_WriteErrno == ENOSPC || self->m_WriteErrno == EDQUOT)
                self->m_bDiskFull = true;
            return AVERROR(self->m_WriteErrno);
        }
        done += int(n);
        self->m_FileBytes += uint64_t(n);
    }
    return size;
}

bool CSegmentWriter::Fail(const std::string& what, int code) {
    // The errno of a failed write says more than the muxer's code and so goes first.
    m_Error = what + ": " + (m_WriteErrno ? std::string(strerror(m_WriteErrno)) : AvError(code));
    return false;
}

bool CSegmentWriter::Storable(AVPacket* pkt, uint64_t& written, int64_t& lastDts) {
    // The muxer stores each sample's step and its composition offset in 32
    // bits and aborts the process, not the call, on a step it cannot store:
    // stamps that would are refused here, before it sees them.
    constexpr int64_t kMaxTicks = INT32_MAX;
    m_bRefused = false;
    if (pkt->duration < 0 || pkt->duration > kMaxTicks)
        pkt->duration = 0; // the muxer takes the step to the next instead
    int64_t step = 0, offset = 0;
    const bool fits = pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE &&
                      !__builtin_sub_overflow(pkt->pts, pkt->dts, &offset) &&
                      offset >= -kMaxTicks && offset <= kMaxTicks &&
                      (written == 0 || (!__builtin_sub_overflow(pkt->dts, lastDts, &step) &&
                                        step >= 0 && step <= kMaxTicks));
    if (!fits) {
        m_bRefused = true;
        m_Error = "a packet's time stamps step further than a segment holds";
        return false;
    }
    lastDts = pkt->dts;
    ++written;
    return true;
}

bool CSegmentWriter::Open(const std::string& path, const StreamParams& params,
                          const AudioParams* audio) {
    Release();
    m_Path = path;
    m_Error.clear();
    m_bDiskFull = false;
    m_WriteErrno = 0;
    m_FileBytes = m_Frames = m_FramesFlushed = m_AudioFrames = 0;
    m_bRefused = false;
    m_Written = m_AudioWritten = 0;
    m_AudioStream = -1;
    if (CodecToAv(params.codec) == AV_CODEC_ID_NONE) {
        m_Error = "codec not recordable";
        return false;
    }
    m_Fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kRecordingMode);
    if (m_Fd < 0) {
        m_Error = std::string("cannot create: ") + strerror(errno);
        return false;
    }
    int rc = avformat_alloc_output_context2(&m_pFormat, nullptr, "mp4", nullptr);
    if (rc < 0 || m_pFormat == nullptr) {
        Fail("no mp4 muxer", rc);
        Abandon();
        ::unlink(path.c_str());
        return false;
    }
    const int bufferSize = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    if (buffer)
        m_pIo = avio_alloc_context(buffer, bufferSize, 1, this, nullptr, WritePacket, nullptr);
    if (m_pIo == nullptr) {
        av_free(buffer);
        m_Error = "out of memory";
        Abandon();
        ::unlink(path.c_str());
        return false;
    }
    m_pIo->seekable = 0;
    m_pFormat->pb = m_pIo;
    m_pFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream* st = avformat_new_stream(m_pFormat, nullptr);
    m_pPacket = av_packet_alloc();
    if (st == nullptr || m_pPacket == nullptr || !ToCodecParameters(params, *st->codecpar)) {
        m_Error = "out of memory";
        Abandon();
        ::unlink(path.c_str());
        return false;
    }
    st->time_base = params.timeBase;
    if (params.frameRate.num > 0 && params.frameRate.den > 0)
        st->avg_frame_rate = params.frameRate;
    m_InBase = params.timeBase;
    if (audio != nullptr) {
        AVStream* ast = avformat_new_stream(m_pFormat, nullptr);
        if (ast == nullptr || !ToCodecParameters(*audio, *ast->codecpar)) {
            m_Error = "out of memory";
            Abandon();
            ::unlink(path.c_str());
            return false;
        }
        ast->time_base = audio->timeBase;
        m_AudioInBase = audio->timeBase;
        m_AudioStream = ast->index;
    }
    AVDictionary* options = nullptr;
    rc = av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    if (rc >= 0)
        rc = avformat_write_header(m_pFormat, &options);
    av_dict_free(&options);
    if (rc >= 0) {
        avio_flush(m_pIo);
        rc = m_pIo->error;
    }
    if (rc < 0) {
        Fail("cannot write the header", rc);
        Abandon();
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool CSegmentWriter::Write(const void* data, uint32_t size, int64_t pts, int64_t dts,
                           int64_t duration, bool key) {
    if (!IsOpen())
        return false;
    AVStream* st = m_pFormat->streams[0];
    AVPacket* pkt = m_pPacket;
    av_packet_unref(pkt);
    // Borrowed bytes: the muxer copies them into its fragment buffer.
    pkt->data = static_cast<uint8_t*>(const_cast<void*>(data));
    pkt->size = int(size);
    pkt->stream_index = 0;
    pkt->flags = key ? AV_PKT_FLAG_KEY : 0;
    pkt->pts = pts == VDZ_NO_TIMESTAMP ? AV_NOPTS_VALUE : pts;
    pkt->dts = dts == VDZ_NO_TIMESTAMP ? AV_NOPTS_VALUE : dts;
    pkt->duration = duration;
    av_packet_rescale_ts(pkt, m_InBase, st->time_base);
    if (!Storable(pkt, m_Written, m_LastDts)) {
        pkt->data = nullptr;
        pkt->size = 0;
        return false;
    }
    int rc = av_write_frame(m_pFormat, pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    if (rc < 0)
        return Fail("cannot write a packet", rc);
    if (key) {
        // The previous fragment was completed by this key frame: get it to
        // the file now, not when the I/O buffer happens to fill.
        avio_flush(m_pIo);
        if (m_pIo->error < 0)
            return Fail("cannot write a fragment", m_pIo->error);
        m_FramesFlushed = m_Frames;
    }
    ++m_Frames;
    return true;
}

bool CSegmentWriter::WriteAudio(const void* data, uint32_t size, int64_t pts, int64_t dts,
                                int64_t duration) {
    if (!IsOpen() || m_AudioStream < 0)
        return false;
    AVStream* st = m_pFormat->streams[m_AudioStream];
    AVPacket* pkt = m_pPacket;
    av_packet_unref(pkt);
    pkt->data = static_cast<uint8_t*>(const_cast<void*>(data));
    pkt->size = int(size);
    pkt->stream_index = m_AudioStream;
    pkt->flags = AV_PKT_FLAG_KEY; // every audio frame is a sync sample
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->duration = duration;
    av_packet_rescale_ts(pkt, m_AudioInBase, st->time_base);
    if (!Storable(pkt, m_AudioWritten, m_LastAudioDts)) {
        pkt->data = nullptr;
        pkt->size = 0;
        return false;
    }
    // Fragments are cut at the video's key frames only: audio joins the one
    // being built.
    const int rc = av_write_frame(m_pFormat, pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    if (rc < 0)
        return Fail("cannot write an audio packet", rc);
    ++m_AudioFrames;
    return true;
}

bool CSegmentWriter::Close() {
    if (!IsOpen())
        return false;
    int rc = av_write_trailer(m_pFormat);
    if (rc >= 0) {
        avio_flush(m_pIo);
        rc = m_pIo->error;
    }
    bool ok = rc >= 0;
    if (!ok)
        Fail("cannot finish the file", rc);
    else
        m_FramesFlushed = m_Frames;
    // Synced even after a failed trailer, for the data already written, but an earlier error keeps
    // its message.
    if (m_Fd >= 0 && fsync(m_Fd) != 0 && ok) {
        m_Error = std::string("cannot sync: ") + strerror(errno);
        ok = false;
    }
    Release();
    return ok;
}

void CSegmentWriter::Abandon() { Release(); }

void CSegmentWriter::Release() {
    if (m_pIo) {
        av_freep(&m_pIo->buffer);
        avio_context_free(&m_pIo);
    }
    if (m_pFormat) {
        m_pFormat->pb = nullptr;
        avformat_free_context(m_pFormat);
        m_pFormat = nullptr;
    }
    av_packet_free(&m_pPacket);
    m_AudioStream = -1;
    if (m_Fd >= 0) {
        ::close(m_Fd);
        m_Fd = -1;
    }
}

} // namespace ox::media
