// libFuzzer target: any byte string through the image reader, once as a regular file and once as
// a stream with no size (as from a pipe). Every input must get a verdict, well-formed or
// malformed with its problem, on one line; never a crash, a hang or a read error. Both ways of
// reading must agree, except that only the file can say how many bytes follow the last track.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "info/info.h"

namespace {

void check_verdict(const mkzwtk::ImageReport& report) {
    if (report.kind == mkzwtk::ImageReport::Kind::unreadable) std::abort();
    if (report.text.empty() || report.text.find('\n') != std::string::npos) std::abort();
    if (report.kind == mkzwtk::ImageReport::Kind::well_formed &&
        report.text.rfind("Parameters: ", 0) != 0) {
        std::abort();
    }
}

// The stream's verdict where the file's says how many bytes follow the last track.
std::string as_from_a_stream(const std::string& file_problem) {
    if (file_problem.find(" bytes after the last track at offset ") == std::string::npos) {
        return file_problem;
    }
    const std::string offset = file_problem.substr(file_problem.rfind(' ') + 1);
    return "data after the last track at offset " + offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) std::abort();
    if (std::fwrite(data, 1, size, file) != size) std::abort();
    std::rewind(file);
    const mkzwtk::ImageReport report = mkzwtk::inspect_image(file);
    std::fclose(file);
    check_verdict(report);

    // An in-memory stream has no descriptor, so nothing tells its length but reading it.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
    if (stream == nullptr) std::abort();
    const mkzwtk::ImageReport streamed = mkzwtk::inspect_image(stream);
    std::fclose(stream);
    check_verdict(streamed);
    if (streamed.kind != report.kind) std::abort();
    if (streamed.text != as_from_a_stream(report.text)) std::abort();
    return 0;
}
