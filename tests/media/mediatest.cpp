// Media scenario helpers.
#include "mediatest.h"

#include <cJSON.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace mediatest {

using namespace std::chrono_literals;

// Output on standard error is not part of the result. A caller that passes no status cannot tell a
// failed program from one that printed nothing.
std::string RunProgram(const std::vector<std::string>& argv, int* status) {
    vdztest::Child child(argv);
    int rc = child.Wait(120s);
    if (status)
        *status = rc;
    return child.Stdout();
}

bool MakeClip(const fs::path& out, const std::vector<std::string>& codecArgs, double seconds,
              const std::vector<std::string>& audioArgs) {
    std::vector<std::string> argv = {"ffmpeg",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=160x120:rate=25",
                                     "-t",
                                     std::to_string(seconds),
                                     "-pix_fmt",
                                     "yuv420p"};
    if (!audioArgs.empty()) {
        // Index 9 is just after the picture input (argv[8]) and before -t. Further on, -t would
        // become an option of the tone's input: where it stands it is an output option and ends
        // both generated inputs, neither of which ends by itself.
        argv.insert(argv.begin() + 9,
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
        argv.insert(argv.end(), audioArgs.begin(), audioArgs.end());
    }
    argv.insert(argv.end(), codecArgs.begin(), codecArgs.end());
    argv.push_back(out.string());
    int status = -1;
    RunProgram(argv, &status);
    // The file must exist as well as the exit status be 0, so a true result means there is a clip
    // to open.
    return status == 0 && fs::exists(out);
}

// The smallest pts of all packets, wherever it stands in the file. 0 also stands for no packets,
// so callers check for an empty list first.
double Probe::Start() const {
    double s = 1e300;
    for (const Packet& p : packets)
        s = std::min(s, p.pts);
    return packets.empty() ? 0 : s;
}

// Packets come in decoding order, so the last one need not be shown last. With B-frames at 25
// frames/s, pts 0, 0.12, 0.04, 0.08 end at 0.12 + 0.04 = 0.16, not at 0.12.
double Probe::End() const {
    double e = -1e300;
    for (const Packet& p : packets)
        e = std::max(e, p.pts + p.duration);
    return packets.empty() ? 0 : e;
}

namespace {
// ffprobe writes times and the sample rate as JSON strings but width and height as numbers, so
// both forms are read. A missing key gives 0.
double Number(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (cJSON_IsString(v))
        return std::atof(v->valuestring);
    return cJSON_IsNumber(v) ? v->valuedouble : 0;
}
std::string Text(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}
} // namespace

// A selector that matches no stream leaves ok false just as a failed ffprobe does; the audio tests
// rely on this to see that a segment has no audio track.
Probe ProbeFile(const fs::path& file, const std::string& select) {
    Probe probe;
    int status = -1;
    std::string json = RunProgram({"ffprobe", "-v", "error", "-select_streams", select,
                                   "-show_streams", "-show_packets", "-of", "json", file.string()},
                                  &status);
    if (status != 0)
        return probe;
    cJSON* root = cJSON_Parse(json.c_str());
    if (root == nullptr)
        return probe;
    const cJSON* streams = cJSON_GetObjectItemCaseSensitive(root, "streams");
    const cJSON* st = cJSON_GetArrayItem(streams, 0);
    if (st) {
        probe.codec = Text(st, "codec_name");
        probe.width = int(Number(st, "width"));
        probe.height = int(Number(st, "height"));
        probe.sampleRate = int(Number(st, "sample_rate"));
        probe.channels = int(Number(st, "channels"));
    }
    const cJSON* packets = cJSON_GetObjectItemCaseSensitive(root, "packets");
    const cJSON* p = nullptr;
    cJSON_ArrayForEach(p, packets) {
        Packet k;
        k.pts = Number(p, "pts_time");
        k.dts = Number(p, "dts_time");
        k.duration = Number(p, "duration_time");
        // ffprobe gives the flags as letters with fillers, such as K__, so the letter is searched
        // for rather than the whole text compared.
        k.key = Text(p, "flags").find('K') != std::string::npos;
        probe.packets.push_back(k);
    }
    probe.ok = st != nullptr;
    // st and p point into this tree; all they held has been copied into probe by now.
    cJSON_Delete(root);
    return probe;
}

long DecodedFrames(const fs::path& file) {
    int status = -1;
    std::string out =
        RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file.string()},
                   &status);
    return status == 0 && !out.empty() ? std::atol(out.c_str()) : -1;
}

// The plugins directory has to exist before the copies. copy_file throws when its target exists,
// so each CMediaCore needs a directory of its own.
CMediaCore::CMediaCore(const fs::path& dir) : m_Dir(dir) {
    fs::create_directories(dir / "plugins");
    vdztest::InstallCore(dir);
    fs::copy_file(fs::path(VDZ_SAMPLE_DIR) / "console.so", dir / "plugins" / "console.so");
    for (const char* name : {"media-source", "media-recorder", "media-playback", "media-export"})
        fs::copy_file(fs::path(VDZ_MEDIA_DIR) / (std::string(name) + ".so"),
                      dir / "plugins" / (std::string(name) + ".so"));
}

CMediaCore::~CMediaCore() {
    // A failed ASSERT leaves the test before Stop, and the core must not outlive it. The pointer
    // is null where a test never called Start, as when it runs the executable itself.
    if (m_pCore)
        Kill();
}

void CMediaCore::Conf(const std::string& name, const std::string& text) {
    vdztest::WriteFile(m_Dir / (name + ".conf"), text);
}

void CMediaCore::Start() {
    // Another checkout's run may hold the single-instance guard a while.
    vdztest::WaitUntil(
        [] {
            const std::string holder =
                fs::exists("/tmp/vuDezova") ? vdztest::ReadFile("/tmp/vuDezova") : "";
            // Signal 0 only asks whether the process exists, so a file left by a dead one does not
            // block. Empty text is tested first: it would read as pid 0, the caller's own process
            // group, which always exists.
            return holder.empty() || kill(pid_t(std::atol(holder.c_str())), 0) != 0;
        },
        120s);
    vdztest::Child::Options options;
    options.cwd = m_Dir;
    // Stop writes its key press to this pipe, so it has to stay open.
    options.closeStdin = false;
    // Each start replaces the Child, so Count, WaitFor and Output see the current run only.
    m_pCore = std::make_unique<vdztest::Child>(
        std::vector<std::string>{(m_Dir / "vuDezova").string(), "-d"}, options);
}

int CMediaCore::Count(const std::string& text) {
    const std::string& out = m_pCore->Stdout();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
        ++n;
    return n;
}

// The text is counted before the clock is read, so what is already printed succeeds even with no
// time left. Counting from the start of the output each time lets a caller wait for the second or
// fourth match.
bool CMediaCore::WaitFor(const std::string& text, int count, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (Count(text) < count) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // A text not expected in the output makes this call a pause of up to 50 ms, by which the
        // time-out may be overrun.
        m_pCore->WaitForStdout("\x01never", 50ms); // reads what came meanwhile
    }
    return true;
}

int CMediaCore::Stop() {
    m_pCore->WriteStdin("\n");
    int status = m_pCore->Wait(60s);
    // Callers assert on the status alone, so the reason is printed here.
    if (status != 0) // what a sanitizer or an abort printed
        std::fprintf(stderr, "the core exited with %d; its standard error:\n%s\n", status,
                     m_pCore->Stderr().c_str());
    return status;
}

void CMediaCore::Kill() {
    m_pCore->Kill(SIGKILL);
    m_pCore->Wait(30s);
}

const std::string& CMediaCore::Output() { return m_pCore->Stdout(); }

// A repeated key keeps its last value: file=a then file=b gives b, so a test that wants every file
// reads the lines itself. The split is at the first equals sign, and lines without one are
// skipped.
std::map<std::string, std::string> CMediaCore::Stats(const std::string& plugin) const {
    std::map<std::string, std::string> out;
    std::istringstream in(vdztest::ReadFile(m_Dir / (plugin + ".stats")));
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::vector<ox::media::SegmentDoc> CMediaCore::Catalogue(const std::string& camera) const {
    return ox::media::ReadCatalogue((m_Dir / "recordings" / camera).string());
}

} // namespace mediatest
