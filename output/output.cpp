#include "output/output.h"

#include <cstring>

namespace mkzwtk {

const char* output_error_text(int error) {
    if (error == output_is_standard_output) return "it is also standard output";
    return std::strerror(error);
}

}  // namespace mkzwtk
