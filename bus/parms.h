// ox::MakeParms: the one way the core makes a parameter block for a plugin
// entry point or for its own posts: zeroed, its size its own, its version
// the one the core writes; ox::IsLiveVideo, which records are live frames.
// Any thread.
#pragma once

#include "plugin-api/vudezova-plugin.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ox {

// The version the core writes: 1 in every block but the load block's 3.
template <typename T> inline constexpr uint32_t kParmsVersion = 1;
template <> inline constexpr uint32_t kParmsVersion<_LoadParmsIn> = 3;

template <typename T> T MakeParms() {
    static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>);
    T block;
    // memset, not {}: padding and the unused tail of a union are zero too.
    std::memset(&block, 0, sizeof block);
    block.size = sizeof block;
    block.version = kParmsVersion<T>;
    return block;
}

// A frame of a live video stream: admitted per stream, and throttled.
inline bool IsLiveVideo(const _EventParmsIn& event) {
    return (event.classes & EVT_VIDEO) != 0 && (event.type & EVT_TYPE_LIVE) != 0;
}

} // namespace ox
