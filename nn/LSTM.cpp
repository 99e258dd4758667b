/*
 * Runs an LSTM over a sequence and returns the hidden and cell states of each step. The input
 * projection is computed for the whole sequence up front; the loop then adds the recurrent term,
 * which depends on the previous step, and collects both states for stacking.
 */
#include "nn/LSTM.h"

#include <vector>

#include <mlx/ops.h>

#include "nn/Internal.h"

namespace ostrel::nn {

namespace mx = mlx::core;

LSTM::LSTM(int inputSize, int hiddenSize, bool bias)
    : Wx(detail::placeholder({4 * hiddenSize, inputSize})),
      Wh(detail::placeholder({4 * hiddenSize, hiddenSize})),
      inputSize_(inputSize),
      hiddenSize_(hiddenSize) {
  if (bias) this->bias = detail::placeholder({4 * hiddenSize});
  registerParameter("Wx", Wx);
  registerParameter("Wh", Wh);
  registerParameter("bias", this->bias);
}

std::pair<array, array> LSTM::operator()(const array& x, const std::optional<array>& hidden,
                                         const std::optional<array>& cell) {
  if (x.ndim() < 2) {
    throw std::invalid_argument("[LSTM] Input must have a sequence axis and a feature axis, got " +
                                std::to_string(x.ndim()) + " axes.");
  }
  // Input projections of every position at once; only the recurrent part
  // runs step by step.
  array projected = detail::linearProduct(x, Wx);
  if (bias) projected = mx::add(projected, *bias);
  const int steps = x.shape(-2);

  std::optional<array> h = hidden;
  std::optional<array> c = cell;
  std::vector<array> hs;
  std::vector<array> cs;
  hs.reserve(steps);
  cs.reserve(steps);
  for (int t = 0; t < steps; ++t) {
    // Both forms drop the sequence axis; with a single step there is nothing to select.
    array gates = steps == 1 ? mx::squeeze(projected, -2) : mx::take(projected, t, -2);
    if (h) gates = mx::add(gates, detail::linearProduct(*h, Wh));
    // The split order must match the weight's row blocks: with H = 256, the 1024 values become
    // four gates of 256.
    std::vector<array> parts = mx::split(gates, 4, -1);
    array i = mx::sigmoid(parts[0]);
    array f = mx::sigmoid(parts[1]);
    array g = mx::tanh(parts[2]);
    array o = mx::sigmoid(parts[3]);
    // Without a previous cell the forget term would be zero, so it is skipped.
    c = c ? mx::add(mx::multiply(f, *c), mx::multiply(i, g)) : mx::multiply(i, g);
    h = mx::multiply(o, mx::tanh(*c));
    hs.push_back(*h);
    cs.push_back(*c);
  }
  return {mx::stack(hs, -2), mx::stack(cs, -2)};
}

}  // namespace ostrel::nn
