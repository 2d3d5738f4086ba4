#pragma once
// Process-wide allocator settings.

namespace qb {

// Keeps freed memory of large blocks (signal frame columns, a few hundred KB to MBs each) in the
// heap instead of returning it to the kernel, so that rebuilding a frame on every closed candle
// reuses pages rather than faulting in fresh ones. Call once at process start; no effect where
// the C library has no such settings.
void tune_allocator_for_frames();

}  // namespace qb
