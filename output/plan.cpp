#include "output/plan.h"

#include <cerrno>

#include "output/output.h"

namespace mkzwtk {

OutputPlan plan_output(const TargetFacts& facts) {
    if (!facts.exists) {
        // A descriptor link that leads nowhere names no place for a new file.
        if (facts.through_descriptor) return {OutputWay::refuse, false, ENOENT};
        if (facts.new_file_refused) return {OutputWay::refuse, false, EACCES};
        return {OutputWay::create, false, 0};
    }
    if (facts.folder) return {OutputWay::refuse, false, EISDIR};
    if (facts.standard_output) return {OutputWay::refuse, false, output_is_standard_output};
    // Devices and FIFOs stay what they are and hold no old content worth keeping.
    if (!facts.regular) return {OutputWay::in_place, false, 0};
    // Every other name of the file, and every descriptor open on it, must see the new image.
    const bool shared = facts.links != 1 || facts.through_descriptor || facts.folder_unknown;
    if (shared || facts.rename_forbidden || facts.new_file_refused || facts.identity_refused) {
        return {OutputWay::in_place, true, 0};
    }
    return {OutputWay::replace, false, 0};
}

}  // namespace mkzwtk
