// The output file's own error values, beside errno's, and the text of each: apart from
// output.h so that the sources that call the system include no more of the C++ library.
#pragma once

namespace mkzwtk {

// The image would go into the very file (or pipe) that standard output writes to, and the two
// would overwrite each other.
inline constexpr int output_is_standard_output = -2;

// A backup of the old file must be made before it is written in place, and there is no place
// where one would last through a reboot: none beside the file, and /var/tmp is missing, full or a
// file system in memory.
inline constexpr int output_no_lasting_backup = -3;

// A temporary name the run gave a file beside the target could not be removed (a folder that
// keeps every name: append-only). The name stays, holding that complete file: the new image
// (for a new file, a second name of the one now at the path; else the old file is untouched),
// or the backup (the old file is untouched).
inline constexpr int output_temporary_name_left = -4;

// The path is a symbolic link to a name that holds nothing: a new file would be made where the
// link points, a place no one checked. (`echo >` would create it there.)
inline constexpr int output_link_leads_nowhere = -5;

// The reason text of an error value from OutputFile: the system's text for an errno value, or
// the text of an output_* value. Never fails; the text lives as long as the program.
const char* output_error_text(int error);

}  // namespace mkzwtk
