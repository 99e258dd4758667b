#pragma once

// Length arithmetic of the convolutional subsampling in conformer encoders:
// a stack of stages that each halve time with a kernel-3, stride-2,
// padding-1 convolution, and a way to run such a stack over long inputs in
// pieces whose result equals the one-piece result.

#include <cstdint>
#include <functional>

#include <mlx/array.h>

namespace ostrel::nn {

// Frames after `stages` stages: t -> floor((t + 2 - 3) / 2) + 1 each
// (101 -> 51 -> 26 -> 13). A length of 0 gives 0 at every stage.
std::int64_t stridedLength(std::int64_t frames, int stages);

// The same on an array of lengths, in float32 as the stage formula
// floor((L - 1) / 2) + 1, returned as int32.
mlx::core::array stridedLengths(const mlx::core::array& lengths, int stages);

// Runs `stack` (the stages and whatever follows them per output frame) on
// x [B, T, F] and returns its [B, T', D] result. Longer inputs go through
// in pieces of about `chunkFrames` input frames (rounded to a multiple of
// 2^stages) with a margin of real frames on each side, so the wide early
// feature maps stay small whatever the length; the result is the same as in
// one piece, because each stage's output row t reads only input rows
// 2t - 1 ... 2t + 1.
mlx::core::array runStridedInPieces(const mlx::core::array& x, int stages, int chunkFrames,
                                    const std::function<mlx::core::array(const mlx::core::array&)>& stack);

}  // namespace ostrel::nn
