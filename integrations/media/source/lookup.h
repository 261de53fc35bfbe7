// Host name lookups that a stop or a time-out ends: libavformat looks a
// camera's host up with a blocking call that nothing interrupts, so the
// camera thread does it first, bounded, and hands libavformat the address.
// Called on a camera's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace ox::media {

// The host of a URL ("cam.local" of rtsp://u:p@cam.local:554/x), where it
// sits in the URL, and whether the URL may carry its address instead
// (schemes whose servers do not need the name: RTSP, RTP, UDP, TCP).
struct UrlHost {
    std::string host;
    size_t at = 0, size = 0;
    bool replaceable = false;
};
bool FindUrlHost(const std::string& url, UrlHost& out);

// Looks host up within timeoutUs, giving up early when stop is set. False
// with error set when it fails, stops or takes too long; a lookup that
// takes too long is left to glibc to finish (its state is kept for that).
bool LookUp(const std::string& host, int64_t timeoutUs, const std::atomic<bool>& stop,
            std::string& address, std::string& error);

// The URL to open: a name looked up within the time-out put in as its
// address where the scheme allows, else the URL as it is once the lookup
// has answered. False with error set.
bool ResolveUrl(const std::string& url, int64_t timeoutUs, const std::atomic<bool>& stop,
                std::string& resolved, std::string& error);

} // namespace ox::media
