/*
 * Turns percent-encoded form bodies and URL queries into decoded pairs of strings. parseForm
 * splits at '&' and '=' before it decodes, so an escaped %26 or %3D stays inside its key or value.
 * queryOf returns a view into the target, which must outlive it.
 */
#include "formdata.h"

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: in "a%4" the '%' is at 1, and 1 + 2 reaches the size 3, so the
        // text is refused before a read past its end.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += char(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<FormItems> parseForm(std::string_view text)
{
    FormItems items;
    while (!text.empty()) {
        const size_t amp = text.find('&');
        const std::string_view item = text.substr(0, amp);
        // After the last item the rest is emptied explicitly: npos + 1 would wrap to 0 and start
        // over with the same text.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (item.empty())
            continue;
        const size_t eq = item.find('=');
        auto key = percentDecode(item.substr(0, eq));
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view()
                                                                : item.substr(eq + 1));
        if (!key || !value)
            return std::nullopt;
        items.emplace_back(std::move(*key), std::move(*value));
    }
    return items;
}

std::optional<std::string> formValue(const FormItems &items, std::string_view key)
{
    for (const auto &item : items) {
        if (item.first == key)
            return item.second;
    }
    return std::nullopt;
}

std::string_view queryOf(std::string_view target)
{
    const size_t question = target.find('?');
    return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}
