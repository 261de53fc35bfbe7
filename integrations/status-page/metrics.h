// The status page's own metrics families, after the bus view's: per camera
// (by name) what its documents and its frames on the bus say, its
// recorder's closed segments and the free space where they go, the
// recorder's deletions, write errors and queue, and the
// process's CPU time and start. Pure text from snapshots; the server's
// threads call it.
#pragma once

#include "cameras.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ox::integ {

std::string CameraMetrics(const std::vector<CameraInfo>& cameras, int64_t nowMs);
// The recorder's deletions by reason, write errors and queued bytes; empty
// until a segment document told them.
std::string RecorderMetrics(const RecorderInfo& r);
std::string ProcessMetrics();

} // namespace ox::integ
