// What the page (mkzwtk.html) asks of the tools' own code: the table of codes, what mkzwtk says
// about a set of arguments, the image's bytes and zwtkinfo's line for a file. Its script only
// shows these answers; it keeps no codes, messages or bytes of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "profile/profile.h"

namespace mkzwtk::web {

// What mkzwtk does with one set of arguments, short of writing the file.
struct Choice {
    int status = 0;          // mkzwtk's exit status for a refused set; 0 when it makes an image
    std::string line;        // the message line or the summary line, without its line feed
    DiskParameters parameters;  // status 0 only
    DiskProfile profile;        // status 0 only
    std::uint64_t image_length = 0;  // status 0 only: the file's size
    std::uint32_t block_length = 0;  // status 0 only: bytes per track block
};

// Splits `text` at line feeds into arguments (one argument per line, kept as typed, so each
// is read as mkzwtk reads its own). An empty text is no argument at all. Never fails.
std::vector<std::string> split_arguments(std::string_view text);

// Checks `arguments` (those after the program name: the output name, then the codes) as mkzwtk
// checks them. Result: the status and line mkzwtk prints; for status 0 also the disk.
// Never fails.
Choice choose(std::span<const std::string> arguments);

// `choice` as a JSON object: status, line and, for status 0, the disk's sides, tracks, track
// length, track block length and image length. Never fails.
std::string choice_json(const Choice& choice);

// Every field of the table of codes, the common disk types and largest_image_length(), as one
// JSON object. Never fails.
std::string table_json();

// Hands mkzwtk's image for `choice` to `sink` in order, in pieces of about a megabyte, as the
// tool hands it to its file. Result: 0; EINVAL, the sink never called, when the choice was
// refused; ENOMEM when the writer's buffer could not be allocated; or the sink's first nonzero
// result.
int produce(const Choice& choice, ImageSink sink);

// The length of the largest image mkzwtk makes: no file needs more of its bytes read than this
// for inspect. Never fails.
std::uint64_t largest_image_length();

// What zwtkinfo says of a file named `name`, `file_length` bytes long, whose first bytes are
// `head` (the whole file, or at least its first largest_image_length() bytes): its exit status
// for that file alone (0 or 1) and its line, without the line feed. Never fails: a problem of
// the file is the line.
struct Inspection {
    int status = 0;
    std::string line;
};
Inspection inspect(const std::string& name, std::span<const std::uint8_t> head,
                   std::uint64_t file_length);

// `inspection` as a JSON object: status and line. Never fails.
std::string inspection_json(const Inspection& inspection);

}  // namespace mkzwtk::web
