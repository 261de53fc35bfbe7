// Reads the few things the integration plugins need out of the small XML
// documents the core broadcasts: the attributes of every element of a name.
// Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ox::integ {

using Attributes = std::map<std::string, std::string>;

// The attributes of every start or empty-element tag called `name`, in
// document order, with the five predefined entities and numeric character
// references decoded. Malformed tails are ignored, never read past the end.
std::vector<Attributes> FindElements(std::string_view doc, std::string_view name);

// Attribute as an integer (decimal, optional sign); `fallback` when absent
// or not a number.
long long AttributeInt(const Attributes& a, const std::string& key, long long fallback);

} // namespace ox::integ
