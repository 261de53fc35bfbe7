// The settings document "core.xml": read once per scheduler start, rewritten
// in its normal form and broadcast, on the scheduler thread; its plugin
// settings are read before, on the main thread when Start begins.
//
// The file is outside input. Whatever it holds, reading it must not crash or
// hang the core: TinyXML parses nested elements recursively, reads the whole
// file into memory and would block on a FIFO, so only a small regular file
// with a bounded number of elements is handed to it. Anything else counts as
// unreadable, which enables throttling like any other failure.
#include "housekeeping/housekeeping.h"
#include "os/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tinyxml.h>
#include <wx/log.h>

const char* documentName = "core.xml";

namespace {

// The normal document is about a hundred bytes with two elements.
constexpr size_t kMaxSettingsBytes = 64 * 1024;
constexpr size_t kMaxSettingsElements = 1024;

// An upper bound of the elements, and so of their nesting depth: every
// element starts with '<' followed by neither '/', '!' nor '?'.
size_t CountElementStarts(const std::string& text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '<' && (i + 1 == text.size() ||
                               (text[i + 1] != '/' && text[i + 1] != '!' && text[i + 1] != '?')))
            ++count;
    return count;
}

// As TinyXML's LoadFile does before it parses: CR LF and a lone CR become LF.
std::string NormalizeLineEnds(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The bytes checked are the bytes parsed: the file is read once.
bool LoadSettings(TiXmlDocument& document) {
    std::string text;
    if (!ox::ReadSmallFile(documentName, kMaxSettingsBytes, text) ||
        CountElementStarts(text) > kMaxSettingsElements)
        return false;
    document.Parse(NormalizeLineEnds(text).c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    return !document.Error();
}

// QueryIntAttribute converts as sscanf "%d" does, which leaves a number
// beyond int to the C library: clamped where long is 32 bits, as on the
// appliance, but cut to its low 32 bits where long is 64 ("4294967296" would
// read as 0). Such a number is taken as clamped, that is non-zero, everywhere.
bool BeyondInt(const char* text) {
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    return errno == ERANGE || value < INT_MIN || value > INT_MAX;
}

// 1 (enabled) unless the document's "Memory" element says 0.
int ReadThrottling(const TiXmlDocument& document) {
    const TiXmlElement* root = document.FirstChildElement();
    const TiXmlElement* memory = root ? root->FirstChildElement("Memory") : nullptr;
    int value = 0;
    if (memory == nullptr || memory->QueryIntAttribute("Throttling", &value) != TIXML_SUCCESS)
        return 1;
    if (BeyondInt(memory->Attribute("Throttling")))
        return 1;
    return value != 0 ? 1 : 0;
}

// A whole number within [least, most], in decimal digits only; 0 for
// anything else.
size_t ParseWhole(const char* text, size_t least, size_t most) {
    size_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= most; ++p)
        value = value * 10 + static_cast<size_t>(*p - '0');
    if (p == text || *p != '\0' || value < least || value > most)
        return 0;
    return value;
}

void SaveSettings(const TiXmlDocument& document) {
    FILE* file = ox::OpenForRewrite(documentName);
    if (file == nullptr)
        return;
    document.SaveFile(file);
    std::fclose(file);
}

} // namespace

// "Plugins" is written only when one of its values differs from its
// default, and then only those, so the usual file stays as it always was.
void CHousekeeping::ReadPluginSettings() {
    m_PluginStackKiB = kDefaultPluginStackKiB;
    m_SlowCallMs = kDefaultSlowCallMs;
    TiXmlDocument document;
    if (!LoadSettings(document))
        return;
    const TiXmlElement* root = document.FirstChildElement();
    const TiXmlElement* plugins = root ? root->FirstChildElement("Plugins") : nullptr;
    if (plugins == nullptr)
        return;
    if (const char* stack = plugins->Attribute("ThreadStack")) {
        if (const size_t kib = ParseWhole(stack, kMinPluginStackKiB, kMaxPluginStackKiB))
            m_PluginStackKiB = kib;
        else
            wxLogWarning("%s: Plugins ThreadStack \"%s\" is not a whole number of KiB from %u to "
                         "%u; using %u",
                         documentName, wxString::FromUTF8(stack), unsigned(kMinPluginStackKiB),
                         unsigned(kMaxPluginStackKiB), unsigned(kDefaultPluginStackKiB));
    }
    if (const char* slow = plugins->Attribute("SlowCallMs")) {
        if (const size_t ms = ParseWhole(slow, kMinSlowCallMs, kMaxSlowCallMs))
            m_SlowCallMs = static_cast<uint32_t>(ms);
        else
            wxLogWarning("%s: Plugins SlowCallMs \"%s\" is not a whole number of ms from %u to "
                         "%u; using %u",
                         documentName, wxString::FromUTF8(slow), unsigned(kMinSlowCallMs),
                         unsigned(kMaxSlowCallMs), unsigned(kDefaultSlowCallMs));
    }
}

int CHousekeeping::Config() {
    TiXmlDocument document;
    const int throttling = LoadSettings(document) ? ReadThrottling(document) : 1;
    Config(throttling != 0);
    return throttling;
}

void CHousekeeping::Config(bool throttling) {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("Rook");
    root->SetAttribute("Delta", 0);
    document.LinkEndChild(root);
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", static_cast<int>(PLUGIN_ID_CORE));
    memory->SetAttribute("Throttling", throttling ? 1 : 0);
    root->LinkEndChild(memory);
    // The plugins hear the settings in their written form whatever else the
    // file keeps: the Plugins element goes into the file only.
    const bool stack = m_PluginStackKiB.load() != kDefaultPluginStackKiB;
    const bool slow = m_SlowCallMs.load() != kDefaultSlowCallMs;
    if (stack || slow) {
        TiXmlDocument saved(document);
        auto* plugins = new TiXmlElement("Plugins");
        if (stack)
            plugins->SetAttribute("ThreadStack", static_cast<int>(m_PluginStackKiB.load()));
        if (slow)
            plugins->SetAttribute("SlowCallMs", static_cast<int>(m_SlowCallMs.load()));
        saved.FirstChildElement()->LinkEndChild(plugins);
        SaveSettings(saved);
    } else {
        SaveSettings(document);
    }
    BroadcastXML(document, EVT_BROADCAST);
}
