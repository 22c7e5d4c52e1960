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

// mkzwtk's image for `arguments`, in a buffer of imageLength bytes the caller frees; null when
// the arguments are refused or memory ran out.
EMSCRIPTEN_KEEPALIVE std::uint8_t* zwtk_make(const char* arguments) {
    const auto args = mkzwtk::web::split_arguments(arguments);
    const mkzwtk::web::Choice choice = mkzwtk::web::choose(args);
    if (choice.status != 0) return nullptr;
    const auto length = static_cast<std::size_t>(choice.image_length);
    auto* image = static_cast<std::uint8_t*>(std::malloc(length));
    if (image == nullptr) return nullptr;
    if (mkzwtk::web::render(choice, {image, length}) != 0) {
        std::free(image);
        return nullptr;
    }
    return image;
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
