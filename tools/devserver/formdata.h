#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using FormItems = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes. A '+' stays a '+': the launcher encodes with QUrlQuery, which sends
// a space as %20 and leaves a literal '+' as it is, so reading '+' as a space would change
// passwords that contain one. Returns nullopt for a '%' not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

// Splits "a=1&b=2" (a form body or a URL query) into decoded items, in order. An item
// without '=' has an empty value; empty items are skipped. nullopt on a bad escape.
std::optional<FormItems> parseForm(std::string_view text);

// The value of the first item named key, if any.
std::optional<std::string> formValue(const FormItems &items, std::string_view key);

// The query of a request target ("/path?query" -> "query"), empty when there is none.
std::string_view queryOf(std::string_view target);
