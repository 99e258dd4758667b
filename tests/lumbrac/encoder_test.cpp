// The conformer encoder's layers against double-precision references that
// compute the same maths another way: direct convolution loops, attention
// scores from positions i - j, a whole block written out by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "lumbrac/ConformerEncoder.h"
#include "lumbrac/ParakeetConfig.h"

namespace mx = mlx::core;
using lumbrac::ParakeetConfig;

namespace {

using Mat = std::vector<std::vector<double>>;  // [rows][cols]

std::vector<float> values(const mx::array& a) {
  mx::array f = mx::copy(mx::astype(a, mx::float32));
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

std::vector<double> dvalues(const mx::array& a) {
  auto v = values(a);
  return std::vector<double>(v.begin(), v.end());
}

// Reads the first rows * cols values in row-major order, so the caller must pass dimensions that
// match the array, with any leading axis of size 1.
Mat toMat(const mx::array& a, int rows, int cols) {
  auto v = values(a);
  Mat m(rows, std::vector<double>(cols));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m[r][c] = v[r * cols + c];
  return m;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The length test comes first because the subtraction in compare is unsigned and would wrap for
  // a string shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Fills every parameter with random values (running variances positive).
void randomize(ostrel::nn::Module& m, unsigned seed, float scale = 0.3f) {
  // A fixed seed makes the weights repeatable: the same model layout and seed draw the same
  // numbers in the same parameter order.
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  ostrel::nn::FlatParameters flat;
  for (auto& [path, a] : m.parameters()) {
    std::vector<float> v(a.size());
    for (auto& x : v) x = dist(gen);
    if (endsWith(path, "running_var")) {
      // The value ends up at 0.5 or more, since batch normalisation takes the square root of this
      // variance and a negative draw would give NaN.
      for (auto& x : v) x = 0.5f + std::fabs(x);
    }
    flat.emplace_back(path, mx::array(v.begin(), a.shape(), mx::float32));
  }
  m.update(flat);
  // Evaluation mode makes batch normalisation use its stored running statistics. convReference
  // reads those same statistics, so in training mode the two would not agree.
  m.train(false);
}

mx::array randomArray(const mx::Shape& shape, unsigned seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  // Starting from 1 makes the product right for any number of axes, including none, which yields a
  // single value.
  size_t n = 1;
  for (int d : shape) n *= d;
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return mx::array(v.begin(), shape, mx::float32);
}

// Weights are stored as [out, in], so row o of w holds the factors for output o. A layer without a
// bias is treated as having a zero one, which lets the same code serve both settings.
Mat linear(const Mat& x, const ostrel::nn::Linear& l) {
  const int out = l.weight.shape(0), in = l.weight.shape(1);
  Mat w = toMat(l.weight, out, in);
  std::vector<double> b = l.bias ? dvalues(*l.bias) : std::vector<double>(out, 0.0);
  Mat y(x.size(), std::vector<double>(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (int o = 0; o < out; ++o) {
      double acc = b[o];
      for (int i = 0; i < in; ++i) acc += x[t][i] * w[o][i];
      y[t][o] = acc;
    }
  return y;
}

// Normalises each row on its own over its features. The variance divides by the full count, not
// count minus one, and 1e-5 is added inside the square root, which also keeps a constant row from
// dividing by zero.
Mat layerNorm(const Mat& x, const ostrel::nn::LayerNorm& n) {
  auto w = dvalues(*n.weight), b = dvalues(*n.bias);
  Mat y = x;
  for (auto& row : y) {
    double mean = 0, var = 0;
    for (double v : row) mean += v;
    mean /= row.size();
    for (double v : row) var += (v - mean) * (v - mean);
    var /= row.size();
    for (size_t i = 0; i < row.size(); ++i) row[i] = (row[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
  }
  return y;
}

// v times sigmoid(v), folded into a single division.
double silu(double v) { return v / (1.0 + std::exp(-v)); }
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The scale applies to b alone, which is how blockReference adds half of a feed-forward result to
// an unscaled residual.
Mat add(const Mat& a, const Mat& b, double scale = 1.0) {
  Mat y = a;
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t i = 0; i < a[t].size(); ++i) y[t][i] += scale * b[t][i];
  return y;
}

// The sinusoid of one relative position, straight from its definition.
std::vector<double> positionEmbedding(int position, int d) {
  std::vector<double> e(d);
  for (int j = 0; j < d; j += 2) {
    // The rate falls from 1 at j = 0 as 10000^(-j/d). For d = 6 and j = 2 it is about 0.0464, so
    // position 12 gives an angle near 0.557.
    double angle = position * std::exp(j * (-std::log(10000.0) / d));
    e[j] = std::sin(angle);
    // An odd width has no room for the last cosine: with d = 5, j = 4 writes a sine at index 4 and
    // stops.
    if (j + 1 < d) e[j + 1] = std::cos(angle);
  }
  return e;
}

// softmax_j(scale * ((q_i + u) . k_j + (q_i + v) . P(i - j))) over values.
Mat attentionReference(const Mat& x, lumbrac::RelPositionMultiHeadAttention& a) {
  const int T = static_cast<int>(x.size());
  const int D = static_cast<int>(x[0].size());
  const int H = a.nHead, dk = a.headDim;
  Mat q = linear(x, *a.linearQ), k = linear(x, *a.linearK), v = linear(x, *a.linearV);
  // One bias row of dk values per head: u joins the query in the content score and bv in the
  // position score.
  Mat u = toMat(a.posBiasU, H, dk), bv = toMat(a.posBiasV, H, dk);
  // Stored in ascending position order, the reverse of the encoding table's rows, so the index
  // arithmetic here shares nothing with the shifting done by the layer under test. For T = 3, the
  // pair i = 0, j = 2 reads entry 0, position -2.
  std::vector<Mat> pos(2 * T - 1);  // by i - j + T - 1
  for (int r = 0; r < 2 * T - 1; ++r) pos[r] = linear(Mat{positionEmbedding(r - (T - 1), D)}, *a.linearPos);
  const double scale = 1.0 / std::sqrt(static_cast<double>(dk));
  Mat ctx(T, std::vector<double>(D, 0.0));
  for (int h = 0; h < H; ++h) {
    for (int i = 0; i < T; ++i) {
      std::vector<double> s(T);
      // Holds the largest score of the row and hides the namespace alias of the same name inside
      // this loop. Subtracting it before exp keeps the largest exponent at 0, so nothing
      // overflows, and the softmax is unchanged.
      double mx = -1e300;
      for (int j = 0; j < T; ++j) {
        double ac = 0, bd = 0;
        for (int c = 0; c < dk; ++c) {
          ac += (q[i][h * dk + c] + u[h][c]) * k[j][h * dk + c];
          bd += (q[i][h * dk + c] + bv[h][c]) * pos[i - j + T - 1][0][h * dk + c];
        }
        s[j] = scale * (ac + bd);
        mx = std::max(mx, s[j]);
      }
      double z = 0;
      // Each score is replaced by its exponential while z sums them, so s[j] / z below is the
      // finished attention weight.
      for (double& e : s) z += (e = std::exp(e - mx));
      for (int j = 0; j < T; ++j)
        for (int c = 0; c < dk; ++c) ctx[i][h * dk + c] += s[j] / z * v[j][h * dk + c];
    }
  }
  return linear(ctx, *a.linearOut);
}

Mat convReference(const Mat& x, lumbrac::ConformerConvolution& m) {
  const int T = static_cast<int>(x.size()), D = static_cast<int>(x[0].size());
  // Pointwise convolution: a kernel of one frame mixes channels only, so it reduces to a matrix
  // product per frame. The middle axis of the weight has size 1, which makes w[o * cin + i] the
  // right flat index.
  auto pw = [&](const Mat& in, ostrel::nn::Conv1d& c) {
    const int out = c.weight.shape(0), cin = c.weight.shape(2);
    auto w = dvalues(c.weight);  // [out, 1, in]
    auto b = c.bias ? dvalues(*c.bias) : std::vector<double>(out, 0.0);
    Mat y(T, std::vector<double>(out));
    for (int t = 0; t < T; ++t)
      for (int o = 0; o < out; ++o) {
        double acc = b[o];
        for (int i = 0; i < cin; ++i) acc += in[t][i] * w[o * cin + i];
        y[t][o] = acc;
      }
    return y;
  };
  Mat y = pw(x, *m.pointwiseConv1);
  Mat g(T, std::vector<double>(D));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < D; ++c) g[t][c] = y[t][c] * sigmoid(y[t][D + c]);
  // This padding keeps the frame count for an odd kernel. K = 3 gives pad = 1, so frame t sees t -
  // 1, t and t + 1.
  const int K = m.depthwiseConv->weight.shape(1), pad = (K - 1) / 2;
  auto dw = dvalues(m.depthwiseConv->weight);  // [D, K, 1]
  auto db = m.depthwiseConv->bias ? dvalues(*m.depthwiseConv->bias) : std::vector<double>(D, 0.0);
  auto bw = dvalues(*m.batchNorm->weight), bb = dvalues(*m.batchNorm->bias);
  auto rm = dvalues(*m.batchNorm->running_mean), rv = dvalues(*m.batchNorm->running_var);
  Mat z(T, std::vector<double>(D));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < D; ++c) {
      double acc = db[c];
      for (int k = 0; k < K; ++k) {
        int s = t + k - pad;
        // Frames outside the input count as zeros. At t = 0 with K = 3, k = 0 points at frame -1
        // and is skipped. Each channel reads only itself, so channels do not mix in this step.
        if (s >= 0 && s < T) acc += g[s][c] * dw[c * K + k];
      }
      // Batch normalisation with the stored mean and variance, not with statistics of this input,
      // followed by the learned scale and offset.
      acc = (acc - rm[c]) / std::sqrt(rv[c] + 1e-5) * bw[c] + bb[c];
      z[t][c] = silu(acc);
    }
  return pw(z, *m.pointwiseConv2);
}

Mat feedForwardReference(const Mat& x, lumbrac::FeedForward& f) {
  Mat h = linear(x, *f.linear1);
  for (auto& row : h)
    for (double& v : row) v = silu(v);
  return linear(h, *f.linear2);
}

Mat blockReference(const Mat& input, lumbrac::ConformerBlock& b) {
  // Every sub-layer receives a normalised copy of x while its result is added to the unnormalised
  // x. The two feed-forward parts enter with weight 0.5, attention and convolution with weight 1,
  // and a last normalisation closes the block.
  Mat x = add(input, feedForwardReference(layerNorm(input, *b.normFF1), *b.ff1), 0.5);
  x = add(x, attentionReference(layerNorm(x, *b.normSelfAtt), *b.selfAttn));
  x = add(x, convReference(layerNorm(x, *b.normConv), *b.conv));
  x = add(x, feedForwardReference(layerNorm(x, *b.normFF2), *b.ff2), 0.5);
  return layerNorm(x, *b.normOut);
}

// The tolerance is absolute for expected values up to 1 in size and relative above: with tol 1e-4
// a value of 20 may be off by 2e-3. ASSERT inside a helper returns from the helper only, so the
// calling test carries on after a mismatch.
void expectClose(const mx::array& got, const Mat& want, double tol, const std::string& what) {
  const int rows = static_cast<int>(want.size()), cols = static_cast<int>(want[0].size());
  // Checked before reading, because the loops below index g by the expected dimensions.
  ASSERT_EQ(static_cast<int>(got.size()), rows * cols) << what;
  auto g = values(got);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      ASSERT_NEAR(g[r * cols + c], want[r][c], tol * std::max(1.0, std::fabs(want[r][c])))
          << what << " at (" << r << ", " << c << ")";
}

// Treats the last two axes as frames and features. It is meant for a batch of one, as further
// batch entries would be ignored.
Mat rows(const mx::array& a) {
  return toMat(a, a.shape(-2), a.shape(-1));
}

// A small but complete configuration. dModel has to be divisible by heads, and the odd kernel of 3
// keeps the frame count through the convolution module. use_bias is left at its default.
ParakeetConfig::EncoderConfig encoderConfig(int featIn, int dModel, int heads, int layers, int factor) {
  ParakeetConfig::EncoderConfig e;
  e.feat_in = featIn;
  e.n_layers = layers;
  e.d_model = dModel;
  e.n_heads = heads;
  e.ff_expansion_factor = 2;
  e.subsampling_factor = factor;
  e.self_attention_model = "rel_pos";
  e.subsampling = "dw_striding";
  e.conv_kernel_size = 3;
  e.subsampling_conv_channels = 4;
  e.pos_emb_max_len = 16;
  return e;
}

std::vector<std::string> paramNames(ostrel::nn::Module& m) {
  std::vector<std::string> out;
  for (auto& [p, a] : m.parameters()) out.push_back(p);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(RelPositionalEncoding, TableRowsStandForDescendingPositions) {
  lumbrac::RelPositionalEncoding enc(6, 5000);
  // The table covers positions 4999 down to -4999, so it has 2 * 5000 - 1 rows.
  ASSERT_EQ(enc._pe.shape(), (mx::Shape{1, 9999, 6}));
  auto [scaled, emb] = enc(mx::zeros({1, 13, 6}), 0);
  ASSERT_EQ(emb.shape(), (mx::Shape{1, 25, 6}));
  EXPECT_EQ(scaled.shape(), (mx::Shape{1, 13, 6}));
  // Rows 4987 ... 5011 of the table: positions 12 down to -12.
  auto got = values(emb);
  // The slice is centred on the table's middle row, 4999, which stands for position 0. Twelve rows
  // on each side of it serve 13 frames.
  for (int r = 0; r < 25; ++r) {
    auto want = positionEmbedding(12 - r, 6);
    for (int c = 0; c < 6; ++c) ASSERT_NEAR(got[r * 6 + c], want[c], 1e-5) << r << "," << c;
  }
  // Odd width: the last column is a sine.
  lumbrac::RelPositionalEncoding odd(5, 4);
  // Three frames need 2 * 3 - 1 = 5 rows, running from position 2 to -2.
  auto oddGot = values(odd(mx::zeros({1, 3, 5}), 0).second);
  for (int r = 0; r < 5; ++r) {
    auto want = positionEmbedding(2 - r, 5);
    for (int c = 0; c < 5; ++c) ASSERT_NEAR(oddGot[r * 5 + c], want[c], 1e-5);
  }
  // A longer input grows the table to 2 * (T + 1) - 1 rows, and it stays.
  auto [s2, grown] = enc(mx::zeros({1, 6000, 6}), 0);
  EXPECT_EQ(enc.maxLen, 6001);
  EXPECT_EQ(enc._pe.shape(1), 12001);
  EXPECT_EQ(grown.shape(1), 11999);
  // A short input after the long one must not shrink the table, nor may its bfloat16 type force a
  // rebuild at another size.
  enc(mx::zeros({1, 13, 6}, mx::bfloat16), 0);
  EXPECT_EQ(enc._pe.shape(1), 12001);
  // The returned embedding follows the type of the input, which keeps a half-precision model from
  // being promoted to float32.
  EXPECT_EQ(enc(mx::zeros({1, 2, 6}, mx::bfloat16), 0).second.dtype(), mx::bfloat16);
}

TEST(RelPositionMultiHeadAttention, RelShiftPutsPositionIMinusJAtScoreIJ) {
  for (int t : {2, 5}) {
    const int p = 2 * t - 1;
    // Each column holds the position its table row stands for.
    std::vector<float> v;
    // For t = 2 both rows are [1, 0, -1]. After the shift the leading 2 x 2 part has to read [0,
    // -1] and [1, 0], which is i - j in every cell.
    for (int i = 0; i < t; ++i)
      for (int r = 0; r < p; ++r) v.push_back(static_cast<float>(t - 1 - r));
    mx::array x = mx::array(v.begin(), {1, 1, t, p}, mx::float32);
    mx::array shifted = lumbrac::RelPositionMultiHeadAttention::relShift(x);
    ASSERT_EQ(shifted.shape(), (mx::Shape{1, 1, t, p}));
    // Only the first t of the p columns carry meaning after the shift, so the rest are cut away
    // before the comparison.
    auto got = values(mx::slice(shifted, {0, 0, 0, 0}, {1, 1, t, t}));
    // Exact equality is right here, since the shift only moves values and does no arithmetic on
    // them.
    for (int i = 0; i < t; ++i)
      for (int j = 0; j < t; ++j) EXPECT_EQ(got[i * t + j], static_cast<float>(i - j)) << t << ": " << i << "," << j;
  }
}

TEST(RelPositionMultiHeadAttention, MatchesDirectScoresFromRelativePositions) {
  struct Case {
    int T, D, H;
    bool bias;
    size_t blockElements;
  };
  // The cases cover a large block budget, one too small for more than minimal blocks, one in
  // between, projections without bias, and a single frame, where the only relative position is 0.
  for (const Case& c : {Case{7, 8, 2, true, size_t{1} << 24}, Case{7, 8, 2, false, 1}, Case{9, 12, 3, true, 100},
                        Case{1, 8, 2, true, size_t{1} << 24}}) {
    lumbrac::RelPositionMultiHeadAttention attn(c.H, c.D, c.bias);
    randomize(attn, 11 + c.T);
    attn.scoreBlockElements = c.blockElements;
    // Room for 3 frames is less than most of the cases need, so the table also has to grow before
    // attention can use it.
    lumbrac::RelPositionalEncoding enc(c.D, 3);
    mx::array x = randomArray({1, c.T, c.D}, 5);
    auto [xs, pos] = enc(x, 0);
    // Queries, keys and values all come from the unscaled x; the encoding call is used just for
    // pos, whose rows depend on the length of x and not on its values.
    mx::array got = attn(x, x, x, pos);
    ASSERT_EQ(got.shape(), (mx::Shape{1, c.T, c.D}));
    expectClose(got, attentionReference(rows(x), attn), 2e-4,
                "T=" + std::to_string(c.T) + " block=" + std::to_string(c.blockElements));
  }
}

TEST(RelPositionMultiHeadAttention, BlockedLongInputEqualsOneShotShiftedScores) {
  const int T = 300, D = 16, H = 4;
  lumbrac::RelPositionMultiHeadAttention attn(H, D, true);
  randomize(attn, 3, 0.4f);
  lumbrac::RelPositionalEncoding enc(D, 16);
  mx::array x = randomArray({1, T, D}, 9);
  auto [xs, pos] = enc(x, 0);

  // Unblocked, written the plain way: all heads' full shifted score tensor.
  const int dk = D / H;
  mx::array qp = mx::reshape((*attn.linearQ)(x), {1, T, H, dk});
  mx::array kp = mx::transpose(mx::reshape((*attn.linearK)(x), {1, T, H, dk}), {0, 2, 1, 3});
  mx::array vp = mx::transpose(mx::reshape((*attn.linearV)(x), {1, T, H, dk}), {0, 2, 1, 3});
  // The transpose leaves [1, H, dk, 2T - 1], so multiplying by queries of shape [1, H, T, dk]
  // gives one score for each head, query and relative position.
  mx::array pp = mx::transpose(mx::reshape((*attn.linearPos)(pos), {1, 2 * T - 1, H, dk}), {0, 2, 3, 1});
  // The bias has shape [H, dk] and therefore lines up with the last two axes of qp only before the
  // transpose.
  mx::array qu = mx::transpose(qp + attn.posBiasU, {0, 2, 1, 3});
  mx::array qv = mx::transpose(qp + attn.posBiasV, {0, 2, 1, 3});
  mx::array bd = lumbrac::RelPositionMultiHeadAttention::relShift(mx::matmul(qv, pp));
  // Of the 599 shifted columns the first 300 belong to key positions 0 to 299.
  bd = mx::slice(bd, {0, 0, 0, 0}, {1, H, T, T});
  // The position scores go in as an additive mask. The function scales only the query-key product,
  // so bd has to be multiplied by the scale here to end up in the same softmax on equal terms.
  mx::array ctx = mx::fast::scaled_dot_product_attention(qu, kp, vp, attn.scale, "array", bd * attn.scale);
  mx::array want = (*attn.linearOut)(mx::reshape(mx::transpose(ctx, {0, 2, 1, 3}), {1, T, D}));

  // Budgets giving 1, 7 (300 = 42 x 7 + 6) and 128 queries per block.
  const size_t perQuery = static_cast<size_t>(H) * (T + 127);
  for (size_t budget : {size_t{1}, 7 * perQuery, size_t{1} << 30}) {
    attn.scoreBlockElements = budget;
    mx::array got = attn(x, x, x, pos);
    auto g = values(got), w = values(want);
    double err = 0;
    // Tracks the single largest deviation, so one wrong block cannot be averaged away by many
    // right ones.
    for (size_t i = 0; i < g.size(); ++i) err = std::max(err, std::fabs(double(g[i]) - w[i]));
    EXPECT_LT(err, 1e-4) << "budget " << budget;
  }
}

TEST(DwStridingSubsampling, MatchesDirectConvolutionLoops) {
  const int T = 21, F = 16, C = 4, D = 6;
  lumbrac::DwStridingSubsampling sub(F, D, C, 8);
  randomize(sub, 21);
  // Factor 8 means three halvings, and the steps further down are written out for exactly that
  // number.
  ASSERT_EQ(sub.samplingNum, 3);
  mx::array x = randomArray({1, T, F}, 4);
  auto [got, lengths] = sub(x, mx::array({T}, mx::int32));

  // [t][f][c] maps, convolved with explicit loops.
  using Map = std::vector<std::vector<std::vector<double>>>;
  auto xin = values(x);
  Map m(T, std::vector<std::vector<double>>(F, std::vector<double>(1)));
  for (int t = 0; t < T; ++t)
    for (int f = 0; f < F; ++f) m[t][f][0] = xin[t * F + f];
  // Reads kernel, stride, padding and groups from the layer itself, so one loop handles both plain
  // and grouped convolutions. It takes the kernel, stride and padding of the first spatial axis
  // for both, which requires square settings.
  auto conv = [](const Map& in, ostrel::nn::Conv2d& c) {
    const int H = static_cast<int>(in.size()), W = static_cast<int>(in[0].size());
    const int cin = static_cast<int>(in[0][0].size());
    const int out = c.weight.shape(0), k = c.weight.shape(1), ing = c.weight.shape(3);
    const int s = c.stride.first, p = c.padding.first, groups = c.groups;
    auto w = dvalues(c.weight);
    auto b = dvalues(*c.bias);
    // Integer division drops a partial last step. With kernel 3, stride 2 and padding 1, a length
    // of 21 gives 20 / 2 + 1 = 11, then 6, then 3.
    const int Ho = (H + 2 * p - k) / s + 1, Wo = (W + 2 * p - k) / s + 1;
    Map y(Ho, std::vector<std::vector<double>>(Wo, std::vector<double>(out)));
    for (int i = 0; i < Ho; ++i)
      for (int j = 0; j < Wo; ++j)
        for (int o = 0; o < out; ++o) {
          // Finds the group an output belongs to. With 4 outputs in 4 groups, output o reads input
          // channel o alone; with one group g is 0 and all the channels are read.
          const int g = o / (out / groups);
          double acc = b[o];
          for (int a = 0; a < k; ++a)
            for (int bb = 0; bb < k; ++bb) {
              int hi = i * s + a - p, wi = j * s + bb - p;
              // Skipping positions outside the map has the same effect as padding it with zeros.
              if (hi < 0 || hi >= H || wi < 0 || wi >= W) continue;
              for (int ci = 0; ci < ing; ++ci)
                acc += in[hi][wi][g * ing + ci] * w[((o * k + a) * k + bb) * ing + ci];
            }
          y[i][j][o] = acc;
        }
    (void)cin;
    return y;
  };
  auto relu = [](Map& y) {
    for (auto& a : y)
      for (auto& b : a)
        for (auto& v : b) v = std::max(v, 0.0);
  };
  // The list mixes convolutions with activations. The cast gives null for anything that is not a
  // Conv2d, which the assertion over the five indices relies on before they are dereferenced.
  auto c2d = [&](int i) { return std::dynamic_pointer_cast<ostrel::nn::Conv2d>(sub.conv[i]); };
  ASSERT_EQ(sub.conv.size(), 8u);
  for (int i : {0, 2, 3, 5, 6}) ASSERT_TRUE(c2d(i)) << i;
  // The first stage is one convolution and an activation. Each later stage is two convolutions in
  // a row with an activation only after the second.
  m = conv(m, *c2d(0));
  relu(m);
  m = conv(m, *c2d(2));
  m = conv(m, *c2d(3));
  relu(m);
  m = conv(m, *c2d(5));
  m = conv(m, *c2d(6));
  relu(m);
  const int To = static_cast<int>(m.size()), Fo = static_cast<int>(m[0].size());
  ASSERT_EQ(To, 3);
  ASSERT_EQ(Fo, 2);
  // Channels vary slowest: the frequency bins of channel 0 come first, then those of channel 1.
  // With 4 channels and 2 bins, channel 3, bin 1 lands at index 7. Any other order would pair
  // values with the wrong columns of outLinear.
  Mat flat(To, std::vector<double>(C * Fo));
  for (int t = 0; t < To; ++t)
    for (int c = 0; c < C; ++c)
      for (int f = 0; f < Fo; ++f) flat[t][c * Fo + f] = m[t][f][c];
  ASSERT_EQ(got.shape(), (mx::Shape{1, To, D}));
  expectClose(got, linear(flat, *sub.outLinear), 1e-4, "subsampling");
  // The reported length has to shrink by the same rule as the frame axis itself, from 21 to 3.
  EXPECT_EQ(values(lengths), std::vector<float>{3.0f});
  EXPECT_EQ(lengths.dtype(), mx::int32);
}

TEST(DwStridingSubsampling, StagesFollowTheFactor) {
  struct Case {
    int factor;
    size_t entries;
    std::vector<std::string> convKeys;
    int outIn;
  };
  // 128 features: 64, 32, 16; 80: 40, 20, 10.
  for (const Case& c : {Case{4, 5, {"conv.0.weight", "conv.2.weight", "conv.3.weight"}, 4 * 32},
                        Case{6, 5, {"conv.0.weight", "conv.2.weight", "conv.3.weight"}, 4 * 32},
                        Case{8, 8, {"conv.0.weight", "conv.5.weight", "conv.6.bias"}, 4 * 16},
                        Case{2, 2, {"conv.0.weight", "conv.0.bias"}, 4 * 64}}) {
    lumbrac::DwStridingSubsampling sub(128, 8, 4, c.factor);
    EXPECT_EQ(sub.conv.size(), c.entries) << c.factor;
    auto names = paramNames(sub);
    for (auto& k : c.convKeys) EXPECT_TRUE(contains(names, k)) << c.factor << " " << k;
    EXPECT_EQ(sub.outLinear->weight.shape(), (mx::Shape{8, c.outIn})) << c.factor;
  }
  lumbrac::DwStridingSubsampling sub80(80, 8, 4, 8);
  EXPECT_EQ(sub80.outLinear->weight.shape(1), 4 * 10);
  // 101 frames: 51, 26, 13.
  auto [y, len] = sub80(mx::zeros({1, 101, 80}), mx::array({101}, mx::int32));
  EXPECT_EQ(values(len), std::vector<float>{13.0f});
  EXPECT_EQ(y.shape(), (mx::Shape{1, 13, 8}));
}

TEST(DwStridingSubsampling, PiecewiseLongInputEqualsOnePiece) {
  for (int factor : {2, 4, 8}) {
    // 64 is a multiple of the small chunk size 16, while 301 and 57 leave 13 and 9 frames over, so
    // both even and ragged ends are tried.
    for (int T : {301, 64, 57}) {
      lumbrac::DwStridingSubsampling sub(12, 6, 4, factor);
      randomize(sub, 50 + factor);
      mx::array x = randomArray({1, T, 12}, static_cast<unsigned>(T));
      // Far more than any length used here, so the input goes through undivided and serves as the
      // expected result.
      sub.chunkFrames = 1 << 20;
      auto [whole, wholeLen] = sub(x, mx::array({T}, mx::int32));
      // The same weights and input, now split. Frames next to a cut depend on input from both
      // sides of it, so a piece without enough context would show up as a mismatch there.
      sub.chunkFrames = 16;
      auto [pieces, piecesLen] = sub(x, mx::array({T}, mx::int32));
      ASSERT_EQ(pieces.shape(), whole.shape()) << factor << " " << T;
      EXPECT_EQ(values(piecesLen), values(wholeLen));
      EXPECT_EQ(whole.shape(1), static_cast<int>(values(wholeLen)[0]));
      auto a = values(whole), b = values(pieces);
      for (size_t i = 0; i < a.size(); ++i) {
        // Splitting may change the order of additions, so a small relative difference is allowed
        // for values above 1 and an absolute one below.
        ASSERT_NEAR(a[i], b[i], 1e-5 * std::max(1.0f, std::fabs(a[i]))) << factor << " " << T << " at " << i;
      }
    }
  }
}

TEST(ConformerBlock, MatchesHandWrittenBlock) {
  // Without biases the linear and convolution layers lose an optional array, and the reference
  // fills in zeros for it.
  for (bool bias : {true, false}) {
    const int T = 6, D = 8, H = 2;
    lumbrac::ConformerBlock block(D, H, 2, 3, bias);
    randomize(block, bias ? 31 : 32);
    lumbrac::RelPositionalEncoding enc(D, 4);
    mx::array x = randomArray({1, T, D}, 8);
    auto [xs, pos] = enc(x, 0);
    mx::array got = block(x, pos);
    ASSERT_EQ(got.shape(), (mx::Shape{1, T, D}));
    expectClose(got, blockReference(rows(x), block), 5e-4, bias ? "biased block" : "unbiased block");
  }
}

TEST(ConformerEncoder, ParameterPathsBindCheckpointKeys) {
  auto cfg = encoderConfig(16, 8, 2, 2, 8);
  lumbrac::ConformerEncoder enc(cfg);
  auto names = paramNames(enc);
  // Loading matches weights by these dotted paths, so renaming a member or reordering the
  // convolution list would leave a stored weight without a target.
  for (const char* key :
       {"preEncode.conv.0.weight", "preEncode.conv.2.weight", "preEncode.conv.3.bias", "preEncode.outLinear.weight",
        "layers.1.normFF1.weight", "layers.0.ff1.linear1.bias", "layers.0.ff2.linear2.weight",
        "layers.0.selfAttn.linearQ.weight", "layers.0.selfAttn.linearPos.weight", "layers.0.selfAttn.posBiasU",
        "layers.0.selfAttn.posBiasV", "layers.0.conv.pointwiseConv1.weight", "layers.0.conv.depthwiseConv.bias",
        "layers.0.conv.batchNorm.running_var", "layers.0.conv.pointwiseConv2.weight", "layers.1.normOut.bias"}) {
    EXPECT_TRUE(contains(names, key)) << key;
  }
  // The position projection has no bias even while the other projections do.
  EXPECT_FALSE(contains(names, "layers.0.selfAttn.linearPos.bias"));
  // rfind with start 0 can match only at the beginning, so this is a prefix test. The sinusoid
  // table is computed, not learned, and must not appear among the parameters.
  for (auto& n : names) EXPECT_NE(n.rfind("posEnc", 0), 0u) << n;
  // 16 outputs for a width of 8, because the gate halves the channels again.
  EXPECT_EQ(enc.layers[0]->conv->pointwiseConv1->weight.shape(), (mx::Shape{16, 1, 8}));
  EXPECT_EQ(enc.layers[0]->conv->depthwiseConv->weight.shape(), (mx::Shape{8, 3, 1}));
  // Two heads of width 8 / 2 = 4.
  EXPECT_EQ(enc.layers[0]->selfAttn->posBiasU.shape(), (mx::Shape{2, 4}));

  cfg.use_bias = false;
  lumbrac::ConformerEncoder unbiased(cfg);
  auto plain = paramNames(unbiased);
  for (const char* gone : {"layers.0.ff1.linear1.bias", "layers.0.ff2.linear2.bias", "layers.0.selfAttn.linearQ.bias",
                           "layers.0.selfAttn.linearOut.bias", "layers.0.conv.pointwiseConv1.bias",
                           "layers.0.conv.depthwiseConv.bias", "layers.0.conv.pointwiseConv2.bias"}) {
    EXPECT_FALSE(contains(plain, gone)) << gone;
  }
  // The switch covers the blocks' linear and convolution layers. Subsampling and the normalisation
  // layers keep their biases regardless.
  for (const char* kept : {"preEncode.conv.0.bias", "preEncode.outLinear.bias", "layers.0.normFF1.bias",
                           "layers.0.conv.batchNorm.bias"}) {
    EXPECT_TRUE(contains(plain, kept)) << kept;
  }
}

TEST(ConformerEncoder, RunsSubsamplingThenBlocks) {
  auto cfg = encoderConfig(16, 8, 2, 2, 8);
  lumbrac::ConformerEncoder enc(cfg);
  randomize(enc, 41);
  mx::array features = randomArray({1, 101, 16}, 2);
  // No lengths are passed, so the encoder has to take all 101 frames as valid to report 13.
  auto [frames, lengths] = enc(features);
  ASSERT_EQ(frames.shape(), (mx::Shape{1, 13, 8}));
  EXPECT_EQ(lengths.dtype(), mx::int32);
  EXPECT_EQ(values(lengths), std::vector<float>{13.0f});

  // Same result from the parts by hand, the blocks against the reference.
  auto [sub, subLen] = (*enc.preEncode)(features, mx::array({101}, mx::int32));
  // The blocks start from the layer's own subsampling output, which keeps errors of that stage out
  // of this comparison. The frames enter the first block without any extra scaling.
  Mat want = rows(sub);
  for (auto& layer : enc.layers) want = blockReference(want, *layer);
  // Looser than the single-block tolerance, as rounding differences pass through two blocks.
  expectClose(frames, want, 1e-3, "encoder");

  // A bfloat16 model on bfloat16 features stays in bfloat16, near the
  // float32 result.
  lumbrac::ConformerEncoder half(cfg);
  ostrel::nn::FlatParameters params;
  // Converts every parameter, running statistics included. A single float32 array left over would
  // promote the result and fail the type check below.
  for (auto& [path, a] : enc.parameters()) params.emplace_back(path, mx::astype(a, mx::bfloat16));
  half.update(params);
  half.train(false);
  auto [bf, bfLen] = half(mx::astype(features, mx::bfloat16));
  EXPECT_EQ(bf.dtype(), mx::bfloat16);
  auto f = values(frames), b = values(bf);
  double total = 0;
  for (size_t i = 0; i < f.size(); ++i) total += std::fabs(double(f[i]) - b[i]);
  // bfloat16 keeps only about two to three decimal digits, so the mean deviation is bounded
  // instead of each value.
  EXPECT_LT(total / f.size(), 0.05);

  // With no blocks the output must equal the subsampling result exactly, which shows that nothing
  // else is applied to the frames.
  cfg.n_layers = 0;
  lumbrac::ConformerEncoder none(cfg);
  randomize(none, 41);
  auto [only, onlyLen] = none(features);
  auto [direct, directLen] = (*none.preEncode)(features, mx::array({101}, mx::int32));
  EXPECT_EQ(values(only), values(direct));
  EXPECT_EQ(values(onlyLen), std::vector<float>{13.0f});
}

TEST(ConformerEncoder, DebugSwitchWritesSummariesOnlyForExactlyOne) {
  struct Case {
    const char* value;
    size_t lines;
  };
  // Only the exact text "1" turns the output on. "true" and "01" are refused like an unset
  // variable.
  for (const Case& c : {Case{"1", 4}, Case{"true", 0}, Case{"01", 0}, Case{nullptr, 0}}) {
    if (c.value) {
      setenv("PARAKEET_DEBUG_ENCODER", c.value, 1);
    } else {
      unsetenv("PARAKEET_DEBUG_ENCODER");
    }
    lumbrac::ConformerEncoder enc(encoderConfig(16, 8, 2, 3, 8));
    // Cleared before the encoder runs, yet four lines are still expected for "1", so the switch
    // has to be read during construction. Clearing it also keeps the setting from reaching later
    // tests in the process.
    unsetenv("PARAKEET_DEBUG_ENCODER");
    randomize(enc, 5);
    testing::internal::CaptureStderr();
    enc(randomArray({1, 101, 16}, 1));
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::istringstream is(err);
    for (std::string l; std::getline(is, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), c.lines) << (c.value ? c.value : "unset") << "\n" << err;
    if (c.lines == 0) continue;
    // The configuration has three layers, but only the first two are reported, which makes four
    // lines with the two stages before them.
    const char* names[] = {"pre_encode", "pos_emb", "encoder_layer_0", "encoder_layer_1"};
    // 101 frames become 13, and 13 frames need 2 * 13 - 1 = 25 position rows.
    const char* shapes[] = {"[1, 13, 8]", "[1, 25, 8]", "[1, 13, 8]", "[1, 13, 8]"};
    for (size_t i = 0; i < 4; ++i) {
      const std::string head = std::string("debug ") + names[i] + " shape=" + shapes[i] + " mean=";
      EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
      // The figures depend on random weights, so only their form is checked. The deviation allows
      // no leading minus sign, and a NaN would not match.
      std::regex form(".* mean=-?[0-9.e-]+ std=[0-9.e-]+ first=array\\(\\[[^\\]]*\\], dtype=float32\\)");
      EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
    }
  }
}

TEST(ConformerEncoder, DebugSummaryStatistics) {
  testing::internal::CaptureStderr();
  // The mean is 2.5 and the squared deviations sum to 5. Dividing by all 4 values gives 1.25,
  // whose root is 1.118034; dividing by 3 would print about 1.29. The first row, [1, 2], is shown
  // as the sample.
  lumbrac::debugArraySummary("x", mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 2, 2}));
  // An array with no frames must still produce a line. Only its shape is checked, since there are
  // no values to average.
  lumbrac::debugArraySummary("short", mx::zeros({1, 0, 3}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("debug x shape=[1, 2, 2] mean=2.5 std=1.118034 first=array([1, 2], dtype=float32)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("debug short shape=[1, 0, 3]"), std::string::npos) << err;
}

TEST(ConformerEncoder, ConfigurationValidationNamesEachBreach) {
  ParakeetConfig base;
  base.preprocessor.sample_rate = 16000;
  base.preprocessor.normalize = "per_feature";
  base.preprocessor.window_size = 0.025;
  base.preprocessor.window_stride = 0.01;
  base.preprocessor.window = "hann";
  base.preprocessor.features = 16;
  base.preprocessor.n_fft = 512;
  base.encoder = encoderConfig(16, 8, 2, 1, 8);
  base.decoder.vocab_size = 3;
  base.decoder.prednet = {4, 1};
  base.joint.num_classes = 3;
  base.joint.vocabulary = {"a", "b", "c"};
  base.joint.jointnet = {4, "relu", 8, 4};
  base.joint.num_extra_outputs = 5;
  // The starting point has to be valid, otherwise a case below could fail for a reason other than
  // its own change.
  ASSERT_NO_THROW(base.validate());

  struct Case {
    const char* needle;
    std::function<void(ParakeetConfig&)> breach;
  };
  // Each entry breaks one rule and names a word the message must contain. At 16000 samples a
  // second, a window of 0.00001 s is 0.16 samples, and one of 0.04 s is 640, more than the 512 of
  // n_fft. Width 8 does not divide into 3 heads, and an even kernel of 4 has no symmetric padding
  // that keeps the length.
  std::vector<Case> cases = {
      {"window", [](ParakeetConfig& c) { c.preprocessor.window_size = 0.00001; }},
      {"hop", [](ParakeetConfig& c) { c.preprocessor.window_stride = 0.0; }},
      {"n_fft", [](ParakeetConfig& c) { c.preprocessor.window_size = 0.04; }},
      {"subsampling_factor", [](ParakeetConfig& c) { c.encoder.subsampling_factor = 1; }},
      {"n_heads", [](ParakeetConfig& c) { c.encoder.n_heads = 3; }},
      {"conv_kernel_size", [](ParakeetConfig& c) { c.encoder.conv_kernel_size = 4; }},
      {"self_attention_model", [](ParakeetConfig& c) { c.encoder.self_attention_model = "abs_pos"; }},
      {"pos_emb_max_len", [](ParakeetConfig& c) { c.encoder.pos_emb_max_len = 0; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that changes do not pile up.
    ParakeetConfig cfg = base;
    c.breach(cfg);
    try {
      cfg.validate();
      ADD_FAILURE() << "no error for " << c.needle;
    } catch (const lumbrac::ConfigConsistencyError& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}
