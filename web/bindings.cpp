// The module's entry points for the page's script (built with Emscripten only). Each text
// result is allocated with malloc for the script to read and free; arguments come as one text,
// one argument per line.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/page.h"

namespace {

char* copied(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Hands one piece of the image to the page's script: appended to the Blob Module.image (the
// Blob copies the bytes; the pieces before it are referred to, not copied again).
EM_JS(int, take_piece, (const std::uint8_t* bytes, std::size_t length), {
    Module.image = new Blob([Module.image, HEAPU8.subarray(bytes, bytes + length)]);
    return 0;
});

int take(void*, const std::uint8_t* bytes, std::size_t length) {
    return take_piece(bytes, length);
}

}  // namespace

extern "C" {

// The table of codes, the common disks and the largest image's length, as JSON.
EMSCRIPTEN_KEEPALIVE char* zwtk_table() {
    return copied(mkzwtk::web::table_json());
}

// What mkzwtk says about `arguments`, as JSON (see choice_json).
EMSCRIPTEN_KEEPALIVE char* zwtk_choose(const char* arguments) {
    const auto args = mkzwtk::web::split_arguments(arguments);
    return copied(mkzwtk::web::choice_json(mkzwtk::web::choose(args)));
}

// mkzwtk's image for `arguments`, handed to the script piece by piece (about a megabyte each,
// in order), so the module never holds more than one piece. Result: 0, or the errno value of
// the failure (EINVAL: the arguments are refused).
EMSCRIPTEN_KEEPALIVE int zwtk_make_pieces(const char* arguments) {
    const auto args = mkzwtk::web::split_arguments(arguments);
    return mkzwtk::web::produce(mkzwtk::web::choose(args), {.take = take, .context = nullptr});
}

// What zwtkinfo says of the file `name` of `file_length` bytes whose first `head_length` bytes
// are at `head`, as JSON (see inspection_json).
EMSCRIPTEN_KEEPALIVE char* zwtk_inspect(const char* name, const std::uint8_t* head,
                                        double head_length, double file_length) {
    const auto size = static_cast<std::size_t>(head_length);
    return copied(mkzwtk::web::inspection_json(
        mkzwtk::web::inspect(name, {head, size}, static_cast<std::uint64_t>(file_length))));
}

}  // extern "C"
