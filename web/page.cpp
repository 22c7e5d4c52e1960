/*
 * Answers the page's questions by calling mkzwtk's and zwtkinfo's own checking, summary, image and
 * report code, and writes each answer as a small JSON text by hand. choose runs the argument check
 * once and keeps the disk it accepts, so choice_json and produce reuse that Choice instead of
 * checking again. inspect feeds the bytes it is given to the image inspector through a read-only
 * memory stream and passes the file's length separately, so a head shorter than the file is still
 * judged against the whole length.
 */
#include "web/page.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <variant>

#include "cli/cli.h"
#include "image/image.h"
#include "info/info.h"
#include "layout/layout.h"
#include "profile/codes.h"

namespace mkzwtk::web {
namespace {

// A JSON string: quotes, backslashes and control characters escaped; other bytes as they are
// (the lines are UTF-8, names escaped by the tools themselves).
std::string quoted(std::string_view text) {
    // The result always starts and ends with a quote; bytes 0x7f and above are copied unchanged,
    // so valid UTF-8 stays valid.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// Removes at most one trailing line feed; a second one, or one in the middle, stays and is escaped
// later by quoted.
std::string without_line_feed(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// A memory stream's reader: hands out `bytes` in order, as a file would.
struct Bytes {
    std::span<const std::uint8_t> bytes;
    // The next byte to hand out; read_bytes never moves it past bytes.size().
    std::size_t at = 0;
};

// Copies at most what is left; once `at` reaches the end it returns 0, which the stream takes as
// end of file, so a reader asking past the head sees the file end there. Only a read function is
// supplied to fopencookie.
ssize_t read_bytes(void* cookie, char* into, std::size_t size) {
    auto& source = *static_cast<Bytes*>(cookie);
    const std::size_t n = std::min(size, source.bytes.size() - source.at);
    if (n > 0) std::memcpy(into, source.bytes.data() + source.at, n);
    source.at += n;
    return static_cast<ssize_t>(n);
}

}  // namespace

std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> arguments;
    if (text.empty()) return arguments;
    // When no further line feed is found, end is npos and substr takes the rest, so n line feeds
    // always give n + 1 arguments and "x\n" gives "x" then an empty one.
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        arguments.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return arguments;
}

Choice choose(std::span<const std::string> arguments) {
    // The pointers borrow the strings in `arguments`, which outlive the call to
    // validate_arguments.
    std::vector<const char*> args;
    for (const std::string& argument : arguments) args.push_back(argument.c_str());
    std::ostringstream printed;
    const auto checked = validate_arguments(args, printed);
    Choice choice;
    // On refusal the message mkzwtk would print is in `printed`; parameters, profile and both
    // lengths keep their defaults, which choice_json and produce do not read for a nonzero status.
    if (const auto* status = std::get_if<ExitStatus>(&checked)) {
        choice.status = static_cast<int>(*status);
        choice.line = without_line_feed(printed.str());
        return choice;
    }
    choice.parameters = std::get<DiskParameters>(checked);
    choice.profile = derive_profile(choice.parameters);
    choice.line = without_line_feed(format_summary(choice.parameters, choice.profile));
    const DiskParameters& p = choice.parameters;
    // Both lengths are computed here so the page can show them without producing the image.
    choice.image_length = image_length(p.sides, choice.profile.track_length, p.tracks);
    choice.block_length = track_block_length(p.sides, choice.profile.track_length);
    return choice;
}

std::string choice_json(const Choice& choice) {
    std::string json = "{\"status\":" + std::to_string(choice.status) +
                       ",\"line\":" + quoted(choice.line);
    // A refused set gives only status and line, e.g. {"status":1,"line":"Required parameter
    // missing"}.
    if (choice.status == 0) {
        json += ",\"sides\":" + std::to_string(choice.parameters.sides) +
                ",\"tracks\":" + std::to_string(choice.parameters.tracks) +
                ",\"trackLength\":" + std::to_string(choice.profile.track_length) +
                ",\"blockLength\":" + std::to_string(choice.block_length) +
                ",\"imageLength\":" + std::to_string(choice.image_length);
    }
    return json + "}";
}

std::string table_json() {
    std::string json = "{\"fields\":[";
    for (const FieldCodes& f : code_fields()) {
        // A comma goes before every element but the first, found by comparing addresses with the
        // start of code_fields(), so this relies on each call returning the same array; the codes
        // and disks below do the same.
        if (&f != code_fields().data()) json += ',';
        json += "{\"name\":" + quoted(f.name) + ",\"label\":" + quoted(f.label) +
                ",\"position\":" + std::to_string(f.position) +
                ",\"optional\":" + (f.optional ? "true" : "false") +
                ",\"ranged\":" + (f.ranged ? "true" : "false") +
                ",\"lowest\":" + std::to_string(f.lowest) +
                ",\"highest\":" + std::to_string(f.highest) + ",\"codes\":[";
        for (const Code& code : f.codes) {
            if (&code != f.codes.data()) json += ',';
            json += "{\"value\":" + std::to_string(code.value) +
                    ",\"meaning\":" + quoted(code.meaning) +
                    ",\"mfmOnly\":" + (code.mfm_only ? "true" : "false") + "}";
        }
        json += "]}";
    }
    json += "],\"disks\":[";
    for (const CommonDisk& disk : common_disks()) {
        if (&disk != common_disks().data()) json += ',';
        json += "{\"name\":" + quoted(disk.name) + ",\"codes\":[";
        for (std::size_t i = 0; i < disk.codes.size(); ++i) {
            if (i > 0) json += ',';
            json += std::to_string(disk.codes[i]);
        }
        json += "]}";
    }
    return json + "],\"largestImage\":" + std::to_string(largest_image_length()) + "}";
}

int produce(const Choice& choice, ImageSink sink) {
    // A refused choice never reaches produce_image, so the sink is never called.
    if (choice.status != 0) return EINVAL;
    return produce_image(choice.parameters, choice.profile, sink);
}

std::uint64_t largest_image_length() {
    // Every listed hole and RPM mode (the track length depends on nothing else), on the most
    // sides and the most tracks.
    DiskParameters p;
    // p keeps its defaults except the hole and mode set in the loop; longest starts at 0 and only
    // grows.
    std::uint16_t longest = 0;
    for (const Code& hole : field_codes(CodeField::disk_hole).codes) {
        for (const Code& mode : field_codes(CodeField::rpm_mode).codes) {
            p.disk_hole = hole.value;
            p.rpm_mode = mode.value;
            longest = std::max(longest, derive_profile(p).track_length);
        }
    }
    const auto& sides = field_codes(CodeField::sides).codes;
    // Starts at 0, so with no listed side codes the length would be computed for 0 sides.
    std::int32_t most_sides = 0;
    for (const Code& s : sides) most_sides = std::max(most_sides, s.value);
    // The tracks count is the field's upper bound rather than one of its listed codes.
    return image_length(most_sides, longest, field_codes(CodeField::tracks).highest);
}

Inspection inspect(const std::string& name, std::span<const std::uint8_t> head,
                   std::uint64_t file_length) {
    Bytes source{head};
    std::FILE* file = fopencookie(&source, "rb", {read_bytes, nullptr, nullptr, nullptr});
    // The report is built after fopencookie returns, so errno still holds its failure; if the
    // stream cannot be opened the line reports that error as an unreadable file.
    ImageReport report{ImageReport::Kind::unreadable, std::strerror(errno)};
    if (file != nullptr) {
        // The length given, not the head's size, is what the inspector judges: a whole head
        // declared 7 bytes longer is reported as 7 bytes after the last track.
        report = inspect_image_of_length(file, file_length);
        std::fclose(file);
    }
    const bool well_formed = report.kind == ImageReport::Kind::well_formed;
    // Only a well-formed report maps to InfoStatus::well_formed; every other kind maps to
    // not_well_formed.
    return {static_cast<int>(well_formed ? InfoStatus::well_formed : InfoStatus::not_well_formed),
            without_line_feed(format_report(name, report))};
}

std::string inspection_json(const Inspection& inspection) {
    return "{\"status\":" + std::to_string(inspection.status) +
           ",\"line\":" + quoted(inspection.line) + "}";
}

}  // namespace mkzwtk::web
