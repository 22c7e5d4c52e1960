#include "image/image_file.h"

#include <cerrno>
#include <cstdint>
#include <new>

#include "image/image.h"
#include "layout/layout.h"
#include "output/output.h"

namespace mkzwtk {
namespace {

// The output file as the image's sink: opened when the first bytes arrive, that is once the
// writer holds everything it needs, so running out of memory changes nothing on disk.
struct FileSink {
    const DiskParameters& parameters;
    std::uint64_t length;
    OutputFile file;
    bool opened = false;
};

int take(void* context, const std::uint8_t* bytes, std::size_t length) {
    auto& sink = *static_cast<FileSink*>(context);
    if (!sink.opened) {
        sink.opened = true;
        int error = 0;
        try {
            error = sink.file.open(sink.parameters.output_path, sink.length);
        } catch (const std::bad_alloc&) {
            error = ENOMEM;
        }
        if (error) return error;
    }
    return sink.file.write(bytes, length);
}

}  // namespace

int write_image(const DiskParameters& p, const DiskProfile& profile) {
    FileSink sink{.parameters = p,
                  .length = image_length(p.sides, profile.track_length, p.tracks),
                  .file = {},
                  .opened = false};
    int error = produce_image(p, profile, {.take = take, .context = &sink});
    if (!error) error = sink.file.commit();
    return error;
}

}  // namespace mkzwtk
