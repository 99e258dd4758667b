/*
 * Scores every pairing of encoder frame and prediction step by projecting both to a common width,
 * adding them, and applying the activation and an output projection.
 */
#include "lumbrac/JointNetwork.h"

#include "nn/Activations.h"

namespace lumbrac {

namespace mx = mlx::core;

JointNetwork::JointNetwork(const ParakeetConfig::JointConfig& config)
    : activation(config.jointnet.activation) {
  int hidden = static_cast<int>(config.jointnet.joint_hidden);
  // One output row holds token, blank and duration scores together.
  int width = static_cast<int>(config.outputWidth());
  encProj = std::make_shared<ostrel::nn::Linear>(static_cast<int>(config.jointnet.encoder_hidden), hidden, true);
  predProj = std::make_shared<ostrel::nn::Linear>(static_cast<int>(config.jointnet.pred_hidden), hidden, true);
  outProj = std::make_shared<ostrel::nn::Linear>(hidden, width, true);
  registerModule("encProj", encProj);
  registerModule("predProj", predProj);
  registerModule("outProj", outProj);
}

mx::array JointNetwork::operator()(const mx::array& frames, const mx::array& prediction) {
  mx::array e = (*encProj)(frames);
  mx::array p = (*predProj)(prediction);
  // Broadcasting [B, T, 1, H] against [B, 1, U, H] yields [B, T, U, H] without looping over frames
  // or steps.
  mx::array s = mx::expand_dims(e, 2) + mx::expand_dims(p, 1);
  // Exact, case-sensitive names; anything unknown acts as relu.
  if (activation == "sigmoid") {
    s = mx::sigmoid(s);
  } else if (activation == "tanh") {
    s = mx::tanh(s);
  } else {
    s = ostrel::nn::relu(s);
  }
  return (*outProj)(s);
}

}  // namespace lumbrac
