#include "layout/layout.h"

namespace mkzwtk {

// The layout's limits, checked whenever it is built: the largest image (two sides, tracks of
// 51020 bytes, all 256 tracks) still has the 32-bit table offsets every block needs.
static_assert(first_track_offset == 1031);
static_assert(track_block_head_length(1) == 4 && longest_track_block_head == 7);
static_assert(image_length(2, 51020, 256) == 52'247'303);
static_assert(track_block_offset(2, 51020, 255) + std::uint64_t{track_block_length(2, 51020)} ==
              image_length(2, 51020, 256));
static_assert(image_length(2, 51020, 256) <= UINT32_MAX);

}  // namespace mkzwtk
