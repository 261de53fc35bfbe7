// Attribute scanning of the core's compact XML documents.
#include "xmlscan.h"

#include <cstdlib>

namespace ox::integ {

namespace {

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == ':';
}

// Writes one to four bytes by the size of the code point: 0x20AC becomes E2 82 AC. Values from
// 0x110000 up append nothing.
void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string Decode(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '&') {
            out += v[i];
            continue;
        }
        size_t semi = v.find(';', i);
        // The longest reference needed, "&#x10FFFF;", has its ';' 9 places after the '&'. With
        // none within 10, the '&' is taken as plain text.
        if (semi == std::string_view::npos || semi - i > 10) {
            out += v[i];
            continue;
        }
        std::string_view ent = v.substr(i + 1, semi - i - 1);
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            // The copy gives strtoul the terminating NUL that a string_view lacks. "&#x41;" leaves
            // "x41", whose 'x' is skipped to read 41 in base 16, an 'A'.
            std::string num(ent.substr(1));
            bool hex = !num.empty() && (num[0] == 'x' || num[0] == 'X');
            AppendUtf8(out, std::strtoul(num.c_str() + (hex ? 1 : 0), nullptr, hex ? 16 : 10));
        } else {
            // An unknown entity is kept as written, with its '&' and ';'.
            out.append(v.substr(i, semi - i + 1));
        }
        // Goes on behind the ';', so decoded text is not decoded again: "&amp;lt;" yields "&lt;".
        i = semi;
    }
    return out;
}

} // namespace

std::vector<Attributes> FindElements(std::string_view doc, std::string_view name) {
    std::vector<Attributes> found;
    size_t pos = 0;
    while ((pos = doc.find('<', pos)) != std::string_view::npos) {
        ++pos;
        // End tags fail here, because a '/' follows their '<'.
        if (doc.substr(pos, name.size()) != name) continue;
        size_t p = pos + name.size();
        // The name must end here, or a search for "plugin" would also match "plugins".
        if (p < doc.size() && IsNameChar(doc[p])) continue;
        Attributes attrs;
        // Each turn reads one key="value" pair. A break on malformed input keeps the pairs read so
        // far, and the element is still reported.
        for (;;) {
            while (p < doc.size() && (doc[p] == ' ' || doc[p] == '\t' || doc[p] == '\r' ||
                                      doc[p] == '\n'))
                ++p;
            if (p >= doc.size() || doc[p] == '>' || doc[p] == '/') break;
            size_t keyStart = p;
            while (p < doc.size() && IsNameChar(doc[p])) ++p;
            std::string key(doc.substr(keyStart, p - keyStart));
            while (p < doc.size() && doc[p] == ' ') ++p;
            if (key.empty() || p >= doc.size() || doc[p] != '=') break;
            ++p;
            while (p < doc.size() && doc[p] == ' ') ++p;
            if (p >= doc.size() || (doc[p] != '"' && doc[p] != '\'')) break;
            char quote = doc[p++];
            // Looks for the same quote that opened the value, so the other kind, and a '>' or '/',
            // may stand inside it.
            size_t end = doc.find(quote, p);
            if (end == std::string_view::npos) break;
            attrs[key] = Decode(doc.substr(p, end - p));
            p = end + 1;
        }
        found.push_back(std::move(attrs));
        // Resumes behind the attributes, so a '<' inside a value already read is not taken for a
        // new tag.
        pos = p;
    }
    return found;
}

long long AttributeInt(const Attributes& a, const std::string& key, long long fallback) {
    auto it = a.find(key);
    if (it == a.end() || it->second.empty()) return fallback;
    char* end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 10);
    // The whole text must be consumed: "12px" yields the fallback, not 12.
    return (end && *end == '\0') ? v : fallback;
}

} // namespace ox::integ
