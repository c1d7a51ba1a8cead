// SPDX-License-Identifier: BSD-2-Clause
// Stored paths as the listings show them: control characters escaped so
// that one entry is always one line, columns padded by the width a terminal
// gives the text rather than by its bytes, and the exact JSON form for the
// machine-readable listing.
//
// Result convention of the core layer (see core/base.h): 0 for success
// and -1 for failure, further outcomes named beside the function, ULVAR_EXIT_*
// from what ends a command's set-up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// name with every control character (0x01-0x1f, 0x7f) written as a
// backslash escape: \a \b \t \n \v \f \r, else three octal digits (\033).
// Everything else, backslashes and UTF-8 included, is copied as it is, so a
// name without control characters prints exactly as before.
std::string names_escape(std::string_view name);

// The number of terminal columns text takes: UTF-8 characters by their
// wcwidth (two for most CJK, none for combining marks), any byte that is
// not part of a valid printable UTF-8 character as one column.
size_t names_display_width(std::string_view text);

// text followed by blanks up to width columns (none when already wider):
// the display-width form of printf's "%-*s".
std::string names_pad(std::string_view text, size_t width);

// text as a JSON string literal, quotes included.  Valid UTF-8 is copied;
// '"', '\' and control characters are escaped; a byte that is not valid
// UTF-8 becomes U+FFFD, and *lossy (when given) is set.
std::string names_json_string(std::string_view text, bool* lossy = nullptr);
