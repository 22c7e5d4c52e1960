// libFuzzer target: any byte string through the image reader. Every input must get a verdict,
// well-formed or malformed with its problem, on one line; never a crash, a hang or a read error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "info/info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) std::abort();
    if (std::fwrite(data, 1, size, file) != size) std::abort();
    std::rewind(file);
    const mkzwtk::ImageReport report = mkzwtk::inspect_image(file);
    std::fclose(file);

    if (report.kind == mkzwtk::ImageReport::Kind::unreadable) std::abort();
    if (report.text.empty() || report.text.find('\n') != std::string::npos) std::abort();
    if (report.kind == mkzwtk::ImageReport::Kind::well_formed &&
        report.text.rfind("Parameters: ", 0) != 0) {
        std::abort();
    }
    return 0;
}
