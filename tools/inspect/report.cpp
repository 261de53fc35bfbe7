// The inspector's report; main thread.
#include "report.h"

#include <cstdio>

namespace ox {

// Turns a filled CInspection into the text the inspector prints. Report appends to one string in a
// fixed order: file, entry points, posted events, what Load returned, the verdict, then notes; a
// refusal ends it at the verdict. DescribeMask and Hex format single values for it. The order of
// this table is the index order of CInspection::entries, so the two must change together.
const char* const kEntryNames[8] = {PLUGIN_SYM_LOAD,  PLUGIN_SYM_UNLOAD, PLUGIN_SYM_OPEN,
                                    PLUGIN_SYM_CLOSE, PLUGIN_SYM_READ,   PLUGIN_SYM_WRITE,
                                    PLUGIN_SYM_SEEK,  PLUGIN_SYM_IOCTL};

namespace {

// Indexed like loadOut.masks. If PLUGIN_MASKS grew without a new name here, the extra slot would
// be null, which Report must not append to a string.
const char* const kMaskClasses[PLUGIN_MASKS] = {"EVT_VIDEO", "EVT_SUB1", "EVT_ALARM",
                                                "EVT_SUB3",  "EVT_SUB4", "EVT_SUB5",
                                                "EVT_LOG",   "EVT_SUB7", "EVT_SUB8"};

std::string Hex(uint32_t v) {
    // The text needs 11 bytes: the prefix, eight digits and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

} // namespace

std::string DescribeMask(uint32_t mask) {
    if (mask == 0)
        return "none";
    if (mask == PLUGIN_MASK_ALL)
        return "every type";
    // The bits a type word may have for its dispatch key to fit the mask;
    // the key drops the type's top bit.
    const uint32_t types = ((mask >> 1) & 0x7F000000u) | (mask & 0x00FFFFFFu);
    // For example, mask 0x02000001 gives 0x01000001: the high byte moves down one bit, the low 24
    // bits stay in place.
    return "type words within " + Hex(types) + " (top bit ignored)";
}

std::string Report(const CInspection& in) {
    std::string r = "file: " + in.file + "\n";
    // Each name brings its own leading space, so a list can follow its label's colon directly.
    std::string present, missing;
    for (int i = 0; i < 8; ++i)
        (in.entries[i] ? present : missing) += std::string(" ") + kEntryNames[i];
    if (in.bOpened) {
        r += "entry points:" + (present.empty() ? std::string(" none") : present) + "\n";
        if (!missing.empty())
            r += "missing entry points:" + missing + "\n";
    }
    for (const std::string& line : in.posted)
        r += "posted from Load: " + line + "\n";
    // Before Load has run, loadOut holds only zeros, which would read as the plugin's own answers.
    if (in.bLoadCalled) {
        const _LoadParmsOut& lo = in.loadOut;
        r += "Load returned " + std::to_string(in.loadResult) + " error " +
             std::to_string(lo.error) + "\n";
        r += "ID " + Hex(lo.id) + "\n";
        for (int i = 0; i < PLUGIN_MASKS; ++i)
            r += "masks[" + std::to_string(i) + "] " + kMaskClasses[i] + " " + Hex(lo.masks[i]) +
                 ": " + DescribeMask(lo.masks[i]) + "\n";
        r += "wantsWorkerThread " + std::to_string(lo.wantsWorkerThread) + "\n";
        r += "wantsAsyncReader " + std::to_string(lo.wantsAsyncReader) + "\n";
        r += "wantsWriteEvents " + std::to_string(lo.wantsWriteEvents) + "\n";
    }
    r += in.refusal.empty() ? std::string("accepted\n") : "refused: " + in.refusal + "\n";
    if (!in.refusal.empty())
        return r;

    // The inspector leaves refusal empty only when Load returned 0 with error 0, so loadOut is
    // filled in from here on.
    const _LoadParmsOut& lo = in.loadOut;
    for (int i = 0; i < 8; ++i)
        if (!in.entries[i])
            r += std::string("note: the core logs an error for the missing ") + kEntryNames[i] +
                 "; export VDZ_PLUGIN_NOOP(" + kEntryNames[i] + ") if it is not needed\n";
    // This note and the next two each pair a wish from Load with the entry point that would serve
    // it.
    if (lo.wantsWorkerThread && !in.entries[PLUGIN_ENTRY_IOCTL])
        r += "note: wantsWorkerThread without IOCTL: no worker thread is started\n";
    if (lo.wantsAsyncReader && !in.entries[PLUGIN_ENTRY_READ])
        r += "note: wantsAsyncReader without Read: no Read call can reach the plugin\n";
    if (lo.wantsWriteEvents && !in.entries[PLUGIN_ENTRY_WRITE])
        r += "note: wantsWriteEvents without Write: no event can reach the plugin\n";
    // One nonzero mask in any slot is enough to suppress the note below.
    bool bMasks = false;
    for (uint32_t m : lo.masks)
        bMasks = bMasks || m != 0;
    if ((lo.wantsWriteEvents || lo.wantsAsyncReader) && !bMasks)
        r += "note: every mask is 0: no event or request matches\n";
    if (lo.id == PLUGIN_ID_FRONT)
        r += "note: ID " + Hex(PLUGIN_ID_FRONT) + " stands first in the plugin list\n";
    if (lo.id == PLUGIN_ID_CORE)
        r += "note: ID " + Hex(PLUGIN_ID_CORE) + " is the source ID of the core's own events\n";
    return r;
}

} // namespace ox
