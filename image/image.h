// The image's bytes, made in one sequential pass from checked parameters and their profile:
// into a buffer the caller holds (the whole image in memory, made where it lies), or handed
// in order to a sink (a file, a stream) in pieces of about a megabyte, so memory stays flat
// whatever the image's size. Both make the same bytes by the same code; where they lie is
// layout/layout.h. Writing an image to a file is image_file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "profile/profile.h"

namespace mkzwtk {

// Where produce_image sends the image: take(context, bytes, length) receives the next `length`
// bytes, valid only during the call. Its result is 0 to go on, or an errno value, which ends the
// production and becomes produce_image's result.
struct ImageSink {
    int (*take)(void* context, const std::uint8_t* bytes, std::size_t length) = nullptr;
    void* context = nullptr;
};

// Fills `image` with the complete image for validated `parameters` and their `profile`, made
// straight into it in one pass (nothing is made elsewhere and copied). Result: 0; or EINVAL,
// with `image` untouched, when its size is not image_length() of the parameters.
int render_image(const DiskParameters& parameters, const DiskProfile& profile,
                 std::span<std::uint8_t> image);

// Hands the complete image for validated `parameters` and their `profile` to `sink`, in order:
// the header and track table, then whole track blocks, as many as fit in about a megabyte per
// call (at least one). Everything is allocated before the first call to the sink, so a sink may
// open its file on that call and a failed allocation leaves it untouched. Result: 0 when the
// sink took every byte; ENOMEM when the buffer could not be allocated (the sink never called);
// otherwise the sink's first nonzero result, after which it is not called again.
int produce_image(const DiskParameters& parameters, const DiskProfile& profile, ImageSink sink);

}  // namespace mkzwtk
