// Export files from playback replies.
#include "exporter.h"

#include "catalogue.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace ox::media {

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

void CExporter::Handle(const KeptEvent& e) {
    if (e.type == VDZ_MEDIA_TYPE_PLAY_PARAMS) {
        Finish();
        if (!DecodeParams(e.data, e.length, m_Params)) {
            m_Log("playback sent parameters that do not decode");
            return;
        }
        m_bWaitName = true; // the file is named after its first packet
    } else if (e.type == VDZ_MEDIA_TYPE_PLAY_PACKET) {
        _MediaPacketDetail d;
        if (!vdz_media_get_packet(&e.detail, &d) || e.data == nullptr)
            return;
        if (m_bWaitName) {
            m_bWaitName = false;
            std::error_code ec;
            fs::create_directories(m_Directory, ec);
            std::string name = ValidCameraName(m_Params.name) ? m_Params.name : "camera";
            m_Path = m_Directory + "/" + name + "-" + FileStamp(d.wallUs) + ".mp4";
            for (int n = 1; fs::exists(m_Path, ec) && n < 100; ++n)
                m_Path = m_Directory + "/" + name + "-" + FileStamp(d.wallUs) + "-" +
                         std::to_string(n) + ".mp4";
            auto writer = std::make_unique<CSegmentWriter>();
            if (!writer->Open(m_Path, m_Params)) {
                m_Log("cannot create " + m_Path + ": " + writer->Error());
                return;
            }
            m_pWriter = std::move(writer);
        }
        if (m_pWriter &&
            !m_pWriter->Write(e.data, e.length, d.pts, d.dts, d.duration, d.keyFrame == 1)) {
            m_Log("cannot write " + m_Path + ": " + m_pWriter->Error());
            m_pWriter->Abandon();
            m_pWriter.reset();
        }
    } else if (e.type == VDZ_MEDIA_TYPE_PLAY_END) {
        Finish();
        _MediaPlayEnd end{};
        if (e.data && e.length == sizeof end)
            std::memcpy(&end, e.data, sizeof end);
        static const char* const kStatus[] = {"complete", "nothing recorded in the range",
                                              "the request was refused as malformed",
                                              "a segment could not be read"};
        m_Log(std::string("playback ended: ") + (end.status < 4 ? kStatus[end.status] : "?") +
              ", " + std::to_string(end.segments) + " segments, " + std::to_string(end.packets) +
              " packets");
        m_bDone = true;
    }
}

} // namespace ox::media
