// SPDX-License-Identifier: BSD-2-Clause
// Escaping and display widths of stored paths.
//
// Widths come from the C library's wcwidth under a C.UTF-8 locale object of
// our own, so the process locale (and with it every other output) is left
// alone and the result does not depend on the user's LANG.  Stored paths
// are bytes; only well-formed UTF-8 is measured as characters.

#include "core/names.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include <locale.h>
#include <wchar.h>

namespace {

// Decodes one UTF-8 character at s[i..]; its length, or 0 when the bytes
// there are not a well-formed character (overlong forms, surrogates and
// values above U+10FFFF included).
size_t utf8_char(std::string_view s, size_t i, char32_t* out) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned c = b(0);
    size_t n;
    char32_t v;
    if (c < 0x80) {
        *out = c;
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        v = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        v = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xc0) != 0x80) return 0;
        v = (v << 6) | (b(k) & 0x3f);
    }
    if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) ||
        (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *out = v;
    return n;
}

// wcwidth in a UTF-8 locale, or -1 when no such locale is installed.
int char_width(char32_t c) {
    static locale_t utf8 = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    if (!utf8) return -1;
    locale_t old = uselocale(utf8);
    int w = wcwidth(static_cast<wchar_t>(c));
    uselocale(old);
    return w;
}

}  // namespace

std::string names_escape(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        out += '\\';
        switch (c) {
            case '\a': out += 'a'; break;
            case '\b': out += 'b'; break;
            case '\t': out += 't'; break;
            case '\n': out += 'n'; break;
            case '\v': out += 'v'; break;
            case '\f': out += 'f'; break;
            case '\r': out += 'r'; break;
            default: {
                char oct[4];
                std::snprintf(oct, sizeof oct, "%03o", c);
                out += oct;
            }
        }
    }
    return out;
}

size_t names_display_width(std::string_view text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t n = utf8_char(text, i, &c);
        if (n <= 1) {  // ASCII, or a stray byte
            ++width;
            i += n ? n : 1;
            continue;
        }
        int w = char_width(c);
        // Unknown or unprintable: count each byte, as a terminal that
        // cannot draw it shows something per byte.
        width += w >= 0 ? static_cast<size_t>(w) : n;
        i += n;
    }
    return width;
}

std::string names_pad(std::string_view text, size_t width) {
    std::string out(text);
    size_t w = names_display_width(text);
    if (w < width) out.append(width - w, ' ');
    return out;
}

std::string names_json_string(std::string_view text, bool* lossy) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t n = utf8_char(text, i, &c);
        if (n == 0) {
            out += "\\ufffd";
            if (lossy) *lossy = true;
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text.substr(i, n));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(c));
            out += u;
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    out += '"';
    return out;
}
