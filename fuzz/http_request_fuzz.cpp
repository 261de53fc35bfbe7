// libFuzzer target: what the status page makes of a request. The HTTP
// library parses the request line; the page's own code then reads the
// method and the request target, in origin or absolute form, with any
// query. Whatever they hold, the reply is a known status with a bounded
// body, over a bus view that has seen some state.
#include "routes.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

const ox::integ::CBusView& View() {
    static ox::integ::CBusView* view = [] {
        auto* v = new ox::integ::CBusView(8);
        v->OnBroadcast("<?xml ?><Rook Delta=\"0\"><Plugin ID=\"65536\" FileName=\"camera.so\" "
                       "OpenCode=\"0\" /></Rook>");
        v->OnLog(0x10000, "started <b>&\"'", 1000);
        v->OnFrame(0x10000, true, 1000);
        v->Tick(2000, 50u << 20);
        return v;
    }();
    return *view;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Method, then target, split at the first blank as on the request line.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t blank = input.find(' ');
    const std::string_view method = input.substr(0, blank);
    const std::string_view target =
        blank == std::string_view::npos ? std::string_view() : input.substr(blank + 1);
    const std::string_view path = ox::integ::RequestPath(target);
    if (path.size() > target.size())
        std::abort();
    const ox::integ::HttpReply reply = ox::integ::Route(method, target, View());
    if (reply.status < 200 || reply.status > 599 || reply.body.size() > (4u << 20))
        std::abort();
    if (reply.status == 405 && reply.allow.empty())
        std::abort();
    return 0;
}
