#pragma once

// 128-bit integers for time arithmetic that must not wrap (spans, bucket counts, saturating sums).
namespace corv::records_matrix {
__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;
}  // namespace corv::records_matrix
