// Any bytes as the dev server's login body or bug report target: the form and query parser
// its handlers use. What parses must survive being encoded again.

#include "formdata.h"
#include "fuzzcheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Letters, digits and - . _ ~ + pass through, and other bytes become % and two hex digits. A '&'
// or '=' inside a key or value turns into %26 or %3D, so it cannot split an item when parsed
// again.
std::string percentEncode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and index before hex;
        // unsigned, it gives 14 and 9, hence %E9.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')
            || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_'
            || byte == '~' || byte == '+') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    const auto decoded = percentDecode(text);
    if (decoded) {
        FUZZ_CHECK(decoded->size() <= text.size(), "decoding never lengthens");
        // Both sides are optionals, so a failed second decode is unequal too.
        FUZZ_CHECK(percentDecode(percentEncode(*decoded)) == decoded,
                   "a decoded value encodes back to itself");
    }

    const std::string_view query = queryOf(text);
    // Comparing end pointers proves the view points into text itself; an empty view may point
    // elsewhere.
    FUZZ_CHECK(query.empty() || query.data() + query.size() == text.data() + text.size(),
               "the query is the tail of the target");

    const auto items = parseForm(text);
    if (!items)
        return 0;
    std::string encoded;
    for (const auto &item : *items) {
        FUZZ_CHECK(formValue(*items, item.first).has_value(), "every parsed key is found");
        // Even an empty pair writes "=", so encoded is empty only before the first item.
        if (!encoded.empty())
            encoded += '&';
        encoded += percentEncode(item.first) + '=' + percentEncode(item.second);
    }
    const auto again = parseForm(encoded);
    FUZZ_CHECK(again.has_value(), "an encoded form parses");
    FUZZ_CHECK(again->size() == items->size(), "encoding keeps the number of items");
    for (const auto &item : *items) {
        if (item.first.empty() && item.second.empty())
            continue;
        // For a=1&a=2 both lookups should give 1; the second value is covered only by the count
        // check.
        FUZZ_CHECK(formValue(*again, item.first) == formValue(*items, item.first),
                   "the first value of each key survives encoding");
    }
    return 0;
}
