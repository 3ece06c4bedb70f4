// Quoting of text for messages: the double-quoted, backslash-escaped form that
// error texts and usage lines use for values a user typed (written %q in our
// message formats).
#pragma once

#include <string>
#include <string_view>

namespace vorlane {

// Returns s in double quotes. Quote and backslash are escaped; \a \b \f \n \r \t \v
// get their short escapes; other control and non-printable characters become
// \xNN (bytes below 0x80 and invalid UTF-8), \uNNNN or \UNNNNNNNN. Printable
// characters, non-ASCII included, are kept as they are.
std::string quote(std::string_view s);

}  // namespace vorlane
