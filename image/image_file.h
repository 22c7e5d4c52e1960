// Writing an image to a file: the image's bytes (image.h) handed to the output file
// (output/output.h), which replaces an existing file atomically or writes it in place.
#pragma once

#include "profile/profile.h"

namespace mkzwtk {

// Writes the complete image for validated `parameters` and their `profile` to
// parameters.output_path through the output file. The file system is touched only once every
// buffer is allocated. Prints nothing. Result: 0 when every byte was written and the file put in
// place; otherwise the errno value of the failure, running out of memory (ENOMEM) included. The
// old file at the path is then as it was, unless it was being written in place and the run died.
int write_image(const DiskParameters& parameters, const DiskProfile& profile);

}  // namespace mkzwtk
