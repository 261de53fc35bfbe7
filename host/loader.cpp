// Plugin discovery and loading: dvrcore::LoadPlugins, first step of Start,
// on the main thread.
#include "bus/parms.h"
#include "host/dvrcore.h"

#include "host/elfcheck.h"
#include "host/files.h"
#include "host/library.h"
#include "threads/threadcount.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <wx/datetime.h>
#include <wx/dynlib.h>
#include <wx/log.h>

namespace fs = std::filesystem;

namespace {

const char* const kEntryNames[] = {PLUGIN_SYM_LOAD,  PLUGIN_SYM_UNLOAD, PLUGIN_SYM_OPEN,
                                   PLUGIN_SYM_CLOSE, PLUGIN_SYM_READ,   PLUGIN_SYM_WRITE,
                                   PLUGIN_SYM_SEEK,  PLUGIN_SYM_IOCTL};

wxString FileNameText(const std::string& name) { return wxString(name.c_str(), *wxConvFileName); }

void ResolveEntries(PLUGININFO& record) {
    PluginEntryFn* fields[] = {&record.load, &record.unload, &record.open, &record.close,
                               &record.read, &record.write,  &record.seek, &record.ioctl};
    // GetSymbol reports a missing symbol to the process log itself.
    for (size_t i = 0; i < std::size(fields); ++i)
        *fields[i] = reinterpret_cast<PluginEntryFn>(record.library->GetSymbol(kEntryNames[i]));
}

// Loads one file; accepted plugins join core.m_Plugins, IDs collects the IDs
// accepted so far.
void LoadPlugin(dvrcore& core, const fs::path& path, std::set<uint32_t>& ids) {
    const std::string fileName = path.filename().string();
    // A truncated file would load and then fault the process; for a file
    // that is no object for this machine the log names the reason, which
    // the plugins' log event keeps to the words they know.
    std::string reason;
    const bool complete = ox::IsCompleteSharedObject(path, reason);
    if (!complete)
        wxLogError("Refused to load shared library '%s': %s",
                   wxString(path.c_str(), *wxConvFileName), wxString(reason.c_str(), wxConvUTF8));
    auto* library = new wxDynamicLibrary;
    if (!complete || !library->Load(wxString(path.c_str(), *wxConvFileName), wxDL_VERBATIM) ||
        !library->IsLoaded()) {
        const std::string text = "Failed to load plugin: " + fileName + " (missing dependency)";
        core.Log(text.data(), text.size());
        core.m_FailedPlugins.push_back(fileName);
        delete library;
        return;
    }

    PLUGININFO record;
    record.library = library;
    record.fileName = fileName;
    ResolveEntries(record);
    if (!record.load) {
        ox::CloseLibrary(library, fileName);
        return;
    }

    _LoadParmsIn in = ox::MakeParms<_LoadParmsIn>();
    in.core = &core;
    in.eventCallback = &FlatPluginEvent;
    _LoadParmsOut out = ox::MakeParms<_LoadParmsOut>();

    const int64_t before = core.Os().NowMs();
    const int result = record.load(&in, &out);
    record.loadTime = core.Os().NowMs() - before;

    if (result != 0 || out.error != 0) {
        wxLogError("plugin %s load returned %d error %d", FileNameText(fileName), result,
                   static_cast<int>(out.error));
        ox::CloseLibrary(library, fileName);
        return;
    }
    if (ids.count(out.id)) {
        wxLogWarning("plugin %s ID 0x%08lX already loaded", FileNameText(fileName),
                     static_cast<unsigned long>(out.id));
        ox::CloseLibrary(library, fileName);
        return;
    }
    ids.insert(out.id);
    record.loadOut = out;
    record.threads = std::make_shared<CThreadCount>();
    // Without an IOCTL entry there is nothing for a worker to run.
    if (out.wantsWorkerThread && record.ioctl)
        core.ProvideWorkerThread(record);

    CMutexLock lock(core.m_PluginsMutex);
    if (out.id == PLUGIN_ID_FRONT && !core.m_Plugins.empty())
        core.m_Plugins.insert(core.m_Plugins.begin(), std::move(record));
    else
        core.m_Plugins.push_back(std::move(record));
}

} // namespace

bool dvrcore::LoadPlugins() {
    const fs::path home(
        static_cast<const char*>(m_FileName.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE).fn_str()));
    std::vector<fs::path> others, marked;
    ox::GetFiles(home / "plugins", ".so", others, marked);
    ox::GetFiles(home / "protected-plugins", ".so", others, marked);
    // Element by element, byte-wise: "plugins" before "protected-plugins".
    std::sort(others.begin(), others.end());

    std::set<uint32_t> ids;
    for (const fs::path& path : marked)
        LoadPlugin(*this, path, ids);
    for (const fs::path& path : others)
        LoadPlugin(*this, path, ids);
    return !m_Plugins.empty();
}
