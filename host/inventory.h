// Elements of the inventory document "plugins.xml"; main thread, during Start.
#pragma once

class TiXmlElement;

namespace ox::core {

// Appends <Module ID Name Version> to parent and returns it.
TiXmlElement* AddModuleDetails(TiXmlElement& parent, int id, const char* name, const char* version);
// Appends <Plugin ID Filename Opened OpenCode> to parent and returns it.
TiXmlElement* AddPluginDetails(TiXmlElement& parent, int id, const char* fileName, int opened,
                               int openCode);

} // namespace ox::core
