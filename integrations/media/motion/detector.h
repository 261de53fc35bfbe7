// The motion detector's core: a camera's downscaled luma, picture by
// picture, against a slowly updated background, and the event it makes of
// the pictures that changed. A change of the whole picture's brightness
// (lights, dusk, the camera's exposure) is fitted out as a linear map of
// the background and is no motion. Plain data; one camera's analysing
// thread owns one detector.
#pragma once

#include "motiondoc.h"
#include "zones.h"

#include <cstdint>
#include <vector>

namespace ox::media {

struct DetectorSettings {
    int sensitivity = 50;         // 1..100: the higher, the smaller a change that counts
    double minArea = 0.01;        // share of the watched picture that must change
    int framesToStart = 2;        // analysed pictures in a row with motion
    int64_t quietUs = 5000000;    // no motion this long ends an event
    double backgroundSeconds = 8; // how fast the background follows the scene
    Zones zones;
};

struct PictureResult {
    double score = 0; // share of the watched cells that changed
    Box box;          // of those cells
    bool motion = false;
    bool global = false; // most of the picture changed at once: relearned
};

struct MotionEvent {
    int64_t startUs = 0, endUs = 0; // first and last picture with motion
    double startScore = 0, peakScore = 0;
    Box startBox; // of the picture that started the event
    Box box;      // union over the event so far
};

enum class Change { kNone, kStarted, kEnded };

class CDetector {
public:
    explicit CDetector(DetectorSettings settings);

    // One picture: w x h bytes of luma, rows `stride` apart; timeUs on a
    // time line that only grows (microseconds).
    Change Feed(const uint8_t* luma, int w, int h, int stride, int64_t timeUs);
    // Ends the open event (its end: the last picture with motion); kEnded
    // when there was one. The background stays.
    Change Finish();
    // The next picture is learnt as the background (a new stream).
    void Reset();

    bool InEvent() const { return m_bInEvent; }
    const MotionEvent& Event() const { return m_Event; }
    const PictureResult& Last() const { return m_Last; }
    // The luma difference a cell needed in the last picture.
    double Threshold() const { return m_Threshold; }

private:
    void Learn(const uint8_t* luma, int w, int h, int stride);
    void Analyse(int64_t timeUs);
    Change Track(int64_t timeUs);

    DetectorSettings m_Settings;
    int m_W = 0, m_H = 0;
    std::vector<float> m_Background;
    std::vector<uint8_t> m_Mask;    // watched cells
    std::vector<uint8_t> m_Picture; // the current picture, packed
    std::vector<uint8_t> m_Changed; // per cell, before and after the neighbour rule
    std::vector<uint8_t> m_Kept;
    std::vector<float> m_Residual;
    std::vector<float> m_Scratch;
    size_t m_Watched = 0;
    int64_t m_LastUs = 0;
    double m_Threshold = 0;

    PictureResult m_Last;
    int m_Run = 0; // pictures in a row with motion
    int64_t m_RunStartUs = 0;
    Box m_RunBox;
    bool m_bInEvent = false;
    int64_t m_LastMotionUs = 0;
    MotionEvent m_Event;
};

} // namespace ox::media
