// Shared set-up of the media scenarios: clips made with the ffmpeg command,
// files read back with ffprobe -of json, and a core directory with the
// media plugins (and the console sink, whose output the tests watch).
#pragma once

#include "avglue.h"
#include "catalogue.h"
#include "testsupport.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mediatest {

namespace fs = std::filesystem;

// Runs a program to its end; its standard output, and its status in *status.
std::string RunProgram(const std::vector<std::string>& argv, int* status = nullptr);

// A clip of testsrc2 at 160x120, 25 frames/s, `seconds` long, encoded with
// the given ffmpeg output arguments (codec, key-frame interval, B-frames).
// With audioArgs, a 440 Hz tone goes with it, encoded so.
bool MakeClip(const fs::path& out, const std::vector<std::string>& codecArgs, double seconds,
              const std::vector<std::string>& audioArgs = {});

struct Packet {
    double pts = 0, dts = 0, duration = 0; // seconds
    bool key = false;
};
struct Probe {
    bool ok = false;
    std::string codec;
    int width = 0, height = 0;
    int sampleRate = 0, channels = 0; // an audio stream's
    std::vector<Packet> packets;      // in file order
    double Start() const;             // first packet's pts
    double End() const;               // latest pts + duration
};
// The first stream that `streams` selects (ffprobe's "v:0", "a:0").
Probe ProbeFile(const fs::path& file, const std::string& streams = "v:0");
// Frames ffprobe decodes from the file's video (-count_frames); -1 on failure.
long DecodedFrames(const fs::path& file);

// A core directory: the executable, the console sink and the media plugins.
class CMediaCore {
public:
    explicit CMediaCore(const fs::path& dir);
    ~CMediaCore();
    const fs::path& Dir() const { return m_Dir; }
    void Conf(const std::string& name, const std::string& text);
    void Start();
    // Waits until the console shows text `count` times.
    bool WaitFor(const std::string& text, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
    int Count(const std::string& text);
    // A key press: the core stops in order. Returns the exit status.
    int Stop();
    void Kill();
    const std::string& Output();
    std::map<std::string, std::string> Stats(const std::string& plugin) const;
    std::vector<ox::media::SegmentDoc> Catalogue(const std::string& camera) const;

private:
    fs::path m_Dir;
    std::unique_ptr<vdztest::Child> m_pCore;
};

} // namespace mediatest
