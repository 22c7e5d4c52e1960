// Printing a name (a path, an argument) that came from outside on one line of a report: control
// characters and bytes that are not UTF-8 become C-style escapes, so a name can neither break
// the line nor forge another one, and plain names print exactly as given. Includes nothing of
// the project's own.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace mkzwtk {

// Where the name is printed: on its own, or between double quotes, whose quote character must
// then be escaped as well.
enum class Quoting { bare, double_quoted };

// `name` made safe for one line. Escaped: the control characters U+0000 to U+001F, U+007F and
// U+0080 to U+009F (as \a \b \t \n \v \f \r where C has a letter, otherwise \xHH for each of
// their bytes), every byte that is not part of a well-formed UTF-8 sequence (\xHH; overlong
// forms, surrogates and values past U+10FFFF are not well-formed), and with
// Quoting::double_quoted the '"' (as \"). Everything else is kept byte for byte, backslashes
// included, so Windows paths stay readable. Never fails.
std::string escape_name(std::string_view name, Quoting quoting);

// Writes escape_name(name, quoting) to `out` without allocating anything, for reports that must
// get out when memory has run short. Never fails (a failing stream only sets its state).
void write_escaped_name(std::ostream& out, std::string_view name, Quoting quoting);

}  // namespace mkzwtk
