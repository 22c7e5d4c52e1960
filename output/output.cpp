/*
 * Maps OutputFile's error values to reason text: each of the four negative output_* values gets
 * its own text, and any other value is taken as an errno value and given strerror's text.
 */
#include "output/output.h"

#include <cstring>

namespace mkzwtk {

const char* output_error_text(int error) {
    if (error == output_is_standard_output) return "it is also standard output";
    if (error == output_no_lasting_backup) {
        return "no place that lasts for a backup of the old file (beside it or in /var/tmp)";
    }
    if (error == output_temporary_name_left) {
        return "the folder would not let a temporary name of the run go: it stays beside the "
               "file (an append-only folder?)";
    }
    if (error == output_link_leads_nowhere) {
        return "it is a symbolic link that leads nowhere (name the file it should lead to)";
    }
    return std::strerror(error);
}

}  // namespace mkzwtk
