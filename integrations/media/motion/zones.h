// Zones of a camera's picture to watch or to ignore: polygons in picture
// coordinates (0..1 from the top left), parsed from a setting and turned
// into a mask over the detector's grid. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ox::media {

struct Point {
    double x = 0, y = 0;
};
using Polygon = std::vector<Point>;

struct Zones {
    std::vector<Polygon> watch;  // none: the whole picture
    std::vector<Polygon> ignore; // taken out of what is watched
};

constexpr size_t kMaxPolygons = 16;
constexpr size_t kMaxPolygonPoints = 64;

// "0,0 0.5,0 0.5,1; 0.6,0.6 1,0.6 1,1": polygons separated by ';', each of
// 3 to kMaxPolygonPoints points "x,y" separated by blanks, 0 <= x, y <= 1.
// False (and *why set) for anything else; an empty text is no polygon.
bool ParsePolygons(const std::string& text, std::vector<Polygon>& out, std::string* why);

// One byte per cell of a w x h grid, row by row: 1 where a cell's centre is
// watched (inside a watch polygon, or there is none, and in no ignore one).
std::vector<uint8_t> ZoneMask(const Zones& zones, int w, int h);

} // namespace ox::media
