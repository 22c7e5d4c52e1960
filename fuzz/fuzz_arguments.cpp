// libFuzzer target: arbitrary argument vectors through reading, checking, the profile and the
// summary line (no file is written). The input is split at NUL bytes into the arguments that
// follow the program name. Any broken promise aborts, so the fuzzer reports it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "profile/profile.h"

namespace {

// Aborting, not returning, makes libFuzzer record the input as a crash.
void require(bool condition) {
    if (!condition) std::abort();
}

bool one_of(int value, std::initializer_list<int> valid) {
    for (int v : valid) {
        if (value == v) return true;
    }
    return false;
}

// Checks that an accepted list keeps every field in its allowed range, and that the profile and
// summary built from it stay in range too.
void check_accepted(const mkzwtk::DiskParameters& p) {
    require(one_of(p.track_width, {0, 1}));
    require(one_of(p.disk_hole, {0, 1, 2}));
    require(one_of(p.sides, {1, 2}));
    require(one_of(p.write_protect, {0, 1}));
    require(one_of(p.encoding, {0, 1}));
    // FM (encoding 0) allows data rates 0 to 2. MFM also allows 3 and 5, matching the cases that
    // validation refuses.
    require(p.encoding == 0 ? one_of(p.data_rate, {0, 1, 2}) : one_of(p.data_rate, {0, 1, 2, 3, 5}));
    require(one_of(p.rpm, {0, 1}));
    require(p.tracks >= 1 && p.tracks <= 256);
    require(p.rpm_mode >= 0 && p.rpm_mode <= 3);

    const mkzwtk::DiskProfile profile = mkzwtk::derive_profile(p);
    require(one_of(profile.tpi, {48, 96}));
    require(profile.density_name == "SD" || profile.density_name == "DD" ||
            profile.density_name == "QD" || profile.density_name == "HD" ||
            profile.density_name == "ED");
    // Every track length that any accepted combination of rate, rpm and rpm mode can produce.
    require(one_of(profile.track_length, {7500, 7575, 7614, 7653, 12500, 12626, 12690, 12755,
                                          50000, 50505, 50761, 51020}));
    require(one_of(profile.shown_rpm, {300, 303, 304, 306, 360, 363, 365, 367}));
    require(one_of(profile.kbps, {500, 300, 250, 1000, 5000}));
    // The flag bytes read back as the codes, with no reserved bit set.
    require((profile.disk_flags & mkzwtk::disk_flags_reserved) == 0);
    // Unpacking the flag byte must give back exactly the codes that disk_flags_of gives, so
    // packing loses nothing.
    require(mkzwtk::unpack_disk_flags(profile.disk_flags) == mkzwtk::disk_flags_of(p));
    require((profile.track_flags & mkzwtk::track_flags_reserved) == 0);
    require(mkzwtk::unpack_track_flags(profile.track_flags) == mkzwtk::track_flags_of(p));

    const std::string summary = mkzwtk::format_summary(p, profile);
    require(summary.rfind("Parameters: ", 0) == 0);
    // The summary is one line: its only newline is the last byte.
    require(summary.find('\n') == summary.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces(1);
    // Stops once 17 pieces exist, which is enough to go past the ten-argument limit. Any bytes
    // left over are dropped.
    for (std::size_t i = 0; i < size && pieces.size() <= 16; ++i) {
        if (data[i] == 0) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(static_cast<char>(data[i]));
        }
    }
    // Empty input becomes an empty list instead of one empty argument, so the no-argument path is
    // reached.
    if (size == 0) pieces.clear();
    std::vector<const char*> args;
    for (const std::string& piece : pieces) args.push_back(piece.c_str());

    std::ostringstream out;
    const auto result = mkzwtk::validate_arguments(args, out);
    if (const auto* status = std::get_if<mkzwtk::ExitStatus>(&result)) {
        const int code = static_cast<int>(*status);
        // Every rejection is one of the 12 exit statuses, with exactly one newline-terminated
        // line.
        require(code >= 1 && code <= 12);
        const std::string line = out.str();
        require(!line.empty() && line.find('\n') == line.size() - 1);
    } else {
        // Acceptance prints nothing.
        require(out.str().empty());
        check_accepted(std::get<mkzwtk::DiskParameters>(result));
    }
    return 0;
}
