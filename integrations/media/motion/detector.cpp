// The detector core (see detector.h).
#include "detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ox::media {

namespace {
// A picture change over more than this share of the watched cells is the
// scene's light, not something moving in it.
constexpr double kGlobalShare = 0.6;
// A cell's change counts when at least this many of its 8 neighbours
// changed too: single cells are sensor noise.
constexpr int kNeighbours = 2;
// Cells that changed follow the scene this many times more slowly, so a
// car that parks becomes background, a passer-by does not.
constexpr double kChangedSlower = 8;

struct Linear {
    double a = 1, b = 0; // picture = a * background + b
};

// The least-squares fit of the picture to the background over the cells
// `use` marks; an offset alone where the background is nearly flat.
Linear Fit(const std::vector<float>& bg, const std::vector<uint8_t>& pic,
           const std::vector<uint8_t>& use) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < bg.size(); ++i) {
        if (!use[i])
            continue;
        const double x = bg[i], y = pic[i];
        n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    Linear f;
    if (n < 8)
        return f;
    const double mx = sx / n, my = sy / n;
    const double var = sxx / n - mx * mx, cov = sxy / n - mx * my;
    if (var < 4) {
        f.b = my - mx;
    } else {
        f.a = std::clamp(cov / var, 0.0, 4.0);
        f.b = my - f.a * mx;
    }
    return f;
}
} // namespace

CDetector::CDetector(DetectorSettings settings) : m_Settings(std::move(settings)) {}

void CDetector::Reset() {
    m_W = m_H = 0;
    m_Background.clear();
    m_Run = 0;
    m_RunBox = Box();
}

void CDetector::Learn(const uint8_t* luma, int w, int h, int stride) {
    const size_t n = size_t(w) * size_t(h);
    if (w != m_W || h != m_H) {
        m_W = w, m_H = h;
        m_Mask = ZoneMask(m_Settings.zones, w, h);
        m_Watched = size_t(std::count(m_Mask.begin(), m_Mask.end(), 1));
        m_Picture.assign(n, 0);
        m_Changed.assign(n, 0);
        m_Kept.assign(n, 0);
        m_Residual.assign(n, 0);
    }
    m_Background.resize(n);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m_Background[size_t(y) * size_t(w) + size_t(x)] =
                luma[size_t(y) * size_t(stride) + size_t(x)];
}

Change CDetector::Feed(const uint8_t* luma, int w, int h, int stride, int64_t timeUs) {
    if (w <= 0 || h <= 0 || stride < w)
        return Change::kNone;
    if (w != m_W || h != m_H || m_Background.empty()) {
        Learn(luma, w, h, stride);
        m_LastUs = timeUs;
        m_Last = PictureResult();
        return Track(timeUs);
    }
    for (int y = 0; y < h; ++y)
        std::memcpy(&m_Picture[size_t(y) * size_t(w)], luma + size_t(y) * size_t(stride),
                    size_t(w));
    Analyse(timeUs);
    if (m_Last.global)
        Learn(luma, w, h, stride);
    return Track(timeUs);
}

void CDetector::Analyse(int64_t timeUs) {
    const size_t n = m_Picture.size();
    m_Last = PictureResult();
    if (m_Watched == 0)
        return;
    uint8_t lo = 255, hi = 0;
    for (size_t i = 0; i < n; ++i)
        if (m_Mask[i])
            lo = std::min(lo, m_Picture[i]), hi = std::max(hi, m_Picture[i]);
    // Clipped to what the picture holds: a bright background under a
    // brighter exposure stays at white, as the sensor does.
    auto residuals = [&](const Linear& f) {
        for (size_t i = 0; i < n; ++i) {
            const double p = std::clamp(f.a * m_Background[i] + f.b, double(lo), double(hi));
            m_Residual[i] = float(m_Picture[i] - p);
        }
    };
    // The noise: the median absolute residual of the watched cells, as a
    // standard deviation; a change counts from four of them on.
    const double floor = 6 + (100 - m_Settings.sensitivity) * 0.3;
    auto threshold = [&] {
        m_Scratch.clear();
        for (size_t i = 0; i < n; ++i)
            if (m_Mask[i])
                m_Scratch.push_back(std::fabs(m_Residual[i]));
        auto mid = m_Scratch.begin() + std::ptrdiff_t(m_Scratch.size() / 2);
        std::nth_element(m_Scratch.begin(), mid, m_Scratch.end());
        return std::max(floor, 4 * 1.4826 * double(*mid));
    };
    Linear f = Fit(m_Background, m_Picture, m_Mask);
    residuals(f);
    double t = threshold();
    // Fitted again without the cells that changed, which would pull the
    // light's fit towards the moving thing.
    size_t steady = 0;
    for (size_t i = 0; i < n; ++i) {
        m_Changed[i] = m_Mask[i] && std::fabs(m_Residual[i]) <= t;
        steady += m_Changed[i];
    }
    if (steady >= m_Watched / 4) {
        f = Fit(m_Background, m_Picture, m_Changed);
        residuals(f);
        t = threshold();
    }
    m_Threshold = t;

    size_t raw = 0;
    for (size_t i = 0; i < n; ++i) {
        m_Changed[i] = m_Mask[i] && std::fabs(m_Residual[i]) > t;
        raw += m_Changed[i];
    }
    size_t kept = 0;
    int x0 = m_W, y0 = m_H, x1 = -1, y1 = -1;
    for (int y = 0; y < m_H; ++y)
        for (int x = 0; x < m_W; ++x) {
            const size_t i = size_t(y) * size_t(m_W) + size_t(x);
            m_Kept[i] = 0;
            if (!m_Changed[i])
                continue;
            int around = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if ((dx || dy) && nx >= 0 && ny >= 0 && nx < m_W && ny < m_H)
                        around += m_Changed[size_t(ny) * size_t(m_W) + size_t(nx)];
                }
            if (around < kNeighbours)
                continue;
            m_Kept[i] = 1;
            ++kept;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    m_Last.global = double(raw) > kGlobalShare * double(m_Watched);
    if (!m_Last.global && kept > 0) {
        m_Last.score = double(kept) / double(m_Watched);
        m_Last.box = {double(x0) / m_W, double(y0) / m_H, double(x1 - x0 + 1) / m_W,
                      double(y1 - y0 + 1) / m_H};
        m_Last.motion = m_Last.score >= m_Settings.minArea;
    }

    // The background takes the light's change at once and the scene's
    // slowly, by the time that passed.
    const double dt = std::clamp(double(timeUs - m_LastUs) / 1e6, 0.0, 10.0);
    m_LastUs = std::max(m_LastUs, timeUs);
    const double tau = std::max(m_Settings.backgroundSeconds, 0.1);
    const float quick = float(1 - std::exp(-dt / tau));
    const float slow = float(1 - std::exp(-dt / (tau * kChangedSlower)));
    for (size_t i = 0; i < n; ++i) {
        float b = std::clamp(float(f.a * m_Background[i] + f.b), 0.0f, 255.0f);
        b += (m_Kept[i] ? slow : quick) * (float(m_Picture[i]) - b);
        m_Background[i] = b;
    }
}

Change CDetector::Track(int64_t timeUs) {
    const PictureResult& r = m_Last;
    if (r.motion) {
        if (m_Run++ == 0) {
            m_RunStartUs = timeUs;
            m_RunBox = Box();
        }
        m_RunBox = m_RunBox.Union(r.box);
        if (m_bInEvent) {
            m_LastMotionUs = timeUs;
            m_Event.peakScore = std::max(m_Event.peakScore, r.score);
            m_Event.box = m_Event.box.Union(r.box);
            return Change::kNone;
        }
        if (m_Run < m_Settings.framesToStart)
            return Change::kNone;
        m_bInEvent = true;
        m_Event = MotionEvent();
        m_Event.startUs = m_RunStartUs;
        m_Event.startScore = m_Event.peakScore = r.score;
        m_Event.startBox = r.box;
        m_Event.box = m_RunBox;
        m_LastMotionUs = timeUs;
        return Change::kStarted;
    }
    m_Run = 0;
    if (m_bInEvent && timeUs - m_LastMotionUs >= m_Settings.quietUs)
        return Finish();
    return Change::kNone;
}

Change CDetector::Finish() {
    m_Run = 0;
    if (!m_bInEvent)
        return Change::kNone;
    m_bInEvent = false;
    m_Event.endUs = m_LastMotionUs;
    return Change::kEnded;
}

} // namespace ox::media
