// Plugin opening and the inventory document: dvrcore::InitPlugins, second
// step of Start, on the main thread.
#include "host/inventory.h"

#include "bus/parms.h"
#include "host/dvrcore.h"
#include "host/version.h"

#include <cstring>
#include <tinyxml.h>
#include <wx/datetime.h>

namespace {

// ELIBACC on Linux: what a file that did not load is listed with.
constexpr int kNotLoadedCode = 79;

// Numbers in the document are signed 32-bit; IDs of 0x80000000 and up come
// out negative and times as their low 32 bits.
int Signed32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

} // namespace

namespace ox::core {

TiXmlElement* AddModuleDetails(TiXmlElement& parent, int id, const char* name,
                               const char* version) {
    auto* module = new TiXmlElement("Module");
    module->SetAttribute("ID", id);
    module->SetAttribute("Name", name);
    module->SetAttribute("Version", version);
    parent.LinkEndChild(module);
    return module;
}

TiXmlElement* AddPluginDetails(TiXmlElement& parent, int id, const char* fileName, int opened,
                               int openCode) {
    auto* plugin = new TiXmlElement("Plugin");
    plugin->SetAttribute("ID", id);
    plugin->SetAttribute("Filename", fileName);
    plugin->SetAttribute("Opened", opened);
    plugin->SetAttribute("OpenCode", openCode);
    parent.LinkEndChild(plugin);
    return plugin;
}

} // namespace ox::core

bool dvrcore::InitPlugins() {
    for (size_t i = 0; i < m_Plugins.size(); ++i) {
        PLUGININFO& plugin = m_Plugins[i];
        if (!plugin.library || !plugin.open)
            continue;
        _OpenParmsIn in = ox::MakeParms<_OpenParmsIn>();
        _OpenParmsOut out = ox::MakeParms<_OpenParmsOut>();
        const int64_t before = Os().NowMs();
        const int code = plugin.open(&in, &out);
        const int64_t elapsed = Os().NowMs() - before;
        // Request routing may be reading the list on another thread.
        CMutexLock lock(m_PluginsMutex);
        plugin.openCode = code;
        plugin.openTime = elapsed;
    }

    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("Rook");
    root->SetAttribute("Delta", 0);
    document.LinkEndChild(root);
    auto* modules = new TiXmlElement("Modules");
    root->LinkEndChild(modules);

    TiXmlElement* core =
        ox::core::AddModuleDetails(*modules, Signed32(PLUGIN_ID_CORE), "Core", ox::GetVersion());
    ox::core::AddPluginDetails(*core, Signed32(PLUGIN_ID_CORE),
                               static_cast<const char*>(m_FileName.GetFullName().fn_str()), 1, 0);
    for (const PLUGININFO& plugin : m_Plugins) {
        if (!plugin.library)
            continue;
        TiXmlElement* entry =
            ox::core::AddPluginDetails(*core, Signed32(plugin.loadOut.id), plugin.fileName.c_str(),
                                       1, plugin.openCode);
        entry->SetAttribute("LoadTime", Signed32(plugin.loadTime));
        entry->SetAttribute("OpenTime", Signed32(plugin.openTime));
    }
    for (size_t n = 1; n <= m_FailedPlugins.size(); ++n) {
        const char* name = m_FailedPlugins[n - 1].c_str();
        ox::core::AddModuleDetails(*modules, static_cast<int>(n), name, "not loaded");
        ox::core::AddPluginDetails(*core, static_cast<int>(n), name, 1, kNotLoadedCode);
    }

    // A working directory that cannot be written to costs only the file.
    document.SaveFile("plugins.xml");
    BroadcastXML(document, EVT_BROADCAST);
    return true;
}
