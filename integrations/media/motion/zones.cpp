// Zone polygons: parsing and the grid mask (see zones.h).
#include "zones.h"

#include <cstdlib>
#include <sstream>

namespace ox::media {

namespace {
// A coordinate: digits with at most one '.', nothing else, within 0..1.
bool ParseCoordinate(const std::string& text, double& out) {
    // Signs, exponents and letters are refused before strtod sees them, so it can yield neither a
    // negative number nor inf or nan. Forms such as .5 and 1. pass.
    if (text.empty() || text.size() > 16 ||
        text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".")
        return false;
    out = std::strtod(text.c_str(), nullptr);
    return out >= 0 && out <= 1;
}

// Counts the edges crossed by a ray going right from the point; an odd number means inside. For
// the square 0,0 0.5,0 0.5,1 0,1 and the point 0.25,0.5 only the edge at x = 0.5 toggles. The
// first test also skips level edges, which would divide by zero.
bool Inside(const Polygon& poly, double x, double y) {
    bool in = false;
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const Point& a = poly[i];
        const Point& b = poly[j];
        if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x)
            in = !in;
    }
    return in;
}

bool InsideAny(const std::vector<Polygon>& polys, double x, double y) {
    for (const Polygon& p : polys)
        if (Inside(p, x, y))
            return true;
    return false;
}
} // namespace

bool ParsePolygons(const std::string& text, std::vector<Polygon>& out, std::string* why) {
    out.clear();
    auto fail = [&](const std::string& reason) {
        out.clear();
        if (why)
            *why = reason;
        return false;
    };
    std::stringstream polygons(text);
    for (std::string item; std::getline(polygons, item, ';');) {
        std::stringstream points(item);
        Polygon poly;
        for (std::string pair; points >> pair;) {
            const size_t comma = pair.find(',');
            Point p;
            // Blanks separate points, so "0.5, 1" arrives as "0.5," and "1" and is refused for its
            // empty y. A second comma lands in the y text and is refused there.
            if (comma == std::string::npos || !ParseCoordinate(pair.substr(0, comma), p.x) ||
                !ParseCoordinate(pair.substr(comma + 1), p.y))
                return fail("is not a list of polygons of points x,y from 0 to 1");
            if (poly.size() == kMaxPolygonPoints)
                return fail("has a polygon of more than " + std::to_string(kMaxPolygonPoints) +
                            " points");
            poly.push_back(p);
        }
        // A blank item, as after a trailing ';', is skipped and does not count towards
        // kMaxPolygons.
        if (poly.empty())
            continue;
        if (poly.size() < 3)
            return fail("has a polygon of fewer than 3 points");
        if (out.size() == kMaxPolygons)
            return fail("has more than " + std::to_string(kMaxPolygons) + " polygons");
        out.push_back(std::move(poly));
    }
    return true;
}

std::vector<uint8_t> ZoneMask(const Zones& zones, int w, int h) {
    std::vector<uint8_t> mask(size_t(w) * size_t(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The half moves the sample from the cell's corner to its centre: with w = 4 the
            // columns are tested at 0.125, 0.375, 0.625 and 0.875.
            const double cx = (x + 0.5) / w, cy = (y + 0.5) / h;
            const bool watched = zones.watch.empty() || InsideAny(zones.watch, cx, cy);
            mask[size_t(y) * size_t(w) + size_t(x)] = watched && !InsideAny(zones.ignore, cx, cy);
        }
    return mask;
}

} // namespace ox::media
