#include "output/output.h"

#include <cstring>

namespace mkzwtk {

const char* output_error_text(int error) {
    if (error == output_is_standard_output) return "it is also standard output";
    if (error == output_no_lasting_backup) {
        return "no place that lasts for a backup of the old file (beside it or in /var/tmp)";
    }
    return std::strerror(error);
}

}  // namespace mkzwtk
