/*
 * Turns the text of a model's config.json into typed records, writes them back as JSON, and checks
 * that the numbers describe a model that can run. Decoding and checking are separate steps:
 * fromJSON settles only which keys are present and of what type, so validate has to pass before
 * the sizes are used for shapes or allocations. Window lengths, the duration table and the joint
 * width are not stored but worked out from the records on each call, and validate goes through
 * those same accessors. QuantConfig reads the same bytes on its own terms and turns a decoding
 * failure into an empty result.
 */
#include "lumbrac/ParakeetConfig.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace lumbrac {

using nlohmann::json;

namespace {

using ObjectReader = ostrel::JSONConfigReader;
// A label handed to the parser and the reader along with the data; nothing here opens a file by
// this name.
constexpr const char* kConfigFile = "config.json";

// Being noreturn, it lets validate run its checks in a straight line: the first breach ends the
// call, so a message reports one problem even when there are several.
[[noreturn]] void breach(const std::string& message) {
  throw ConfigConsistencyError("Inconsistent configuration: " + message);
}

std::string str(int64_t v) { return std::to_string(v); }

// Lengths in samples must be finite and small enough for the engine's
// 32-bit shapes.
constexpr double kMaxLength = 2147483647.0;

}  // namespace

// Keys read with the opt calls land in std::optional members, with no default filled in here.
// Absent and explicitly default therefore stay distinct, and toJSON can leave out what the input
// left out. The ranges and relations of the values are not looked at here.
ParakeetConfig ParakeetConfig::fromJSON(const json& root) {
  ObjectReader r(root, kConfigFile);
  ParakeetConfig c;

  ObjectReader p = r.object("preprocessor");
  c.preprocessor.sample_rate = p.integer("sample_rate");
  c.preprocessor.normalize = p.text("normalize");
  c.preprocessor.window_size = p.real("window_size");
  c.preprocessor.window_stride = p.real("window_stride");
  c.preprocessor.window = p.text("window");
  c.preprocessor.features = p.integer("features");
  c.preprocessor.n_fft = p.integer("n_fft");
  c.preprocessor.dither = p.optReal("dither");
  c.preprocessor.preemph = p.optReal("preemph");

  ObjectReader e = r.object("encoder");
  c.encoder.feat_in = e.integer("feat_in");
  c.encoder.n_layers = e.integer("n_layers");
  c.encoder.d_model = e.integer("d_model");
  c.encoder.n_heads = e.integer("n_heads");
  c.encoder.ff_expansion_factor = e.integer("ff_expansion_factor");
  c.encoder.subsampling_factor = e.integer("subsampling_factor");
  c.encoder.self_attention_model = e.text("self_attention_model");
  c.encoder.subsampling = e.text("subsampling");
  c.encoder.conv_kernel_size = e.integer("conv_kernel_size");
  c.encoder.subsampling_conv_channels = e.integer("subsampling_conv_channels");
  c.encoder.pos_emb_max_len = e.integer("pos_emb_max_len");
  c.encoder.use_bias = e.optBoolean("use_bias");

  ObjectReader d = r.object("decoder");
  c.decoder.blank_as_pad = d.boolean("blank_as_pad");
  c.decoder.vocab_size = d.integer("vocab_size");
  ObjectReader pn = d.object("prednet");
  c.decoder.prednet.pred_hidden = pn.integer("pred_hidden");
  c.decoder.prednet.pred_rnn_layers = pn.integer("pred_rnn_layers");

  ObjectReader j = r.object("joint");
  c.joint.num_classes = j.integer("num_classes");
  c.joint.vocabulary = j.textList("vocabulary");
  ObjectReader jn = j.object("jointnet");
  c.joint.jointnet.joint_hidden = jn.integer("joint_hidden");
  c.joint.jointnet.activation = jn.text("activation");
  c.joint.jointnet.encoder_hidden = jn.integer("encoder_hidden");
  c.joint.jointnet.pred_hidden = jn.integer("pred_hidden");
  c.joint.num_extra_outputs = j.optInteger("num_extra_outputs");

  ObjectReader dec = r.object("decoding");
  c.decoding.model_type = dec.optText("model_type");
  c.decoding.durations = dec.optIntegerList("durations");
  // A "greedy" object without "max_symbols" still sets greedy, with an empty cap inside. toJSON
  // then writes it back as an empty object, while maxSymbols gives the same answer as for no
  // "greedy" at all.
  if (auto g = dec.optObject("greedy")) {
    GreedyConfig greedy;
    greedy.max_symbols = g->optInteger("max_symbols");
    c.decoding.greedy = greedy;
  }
  return c;
}

// Does not call validate, so a result may still hold zero, negative or contradictory sizes.
ParakeetConfig ParakeetConfig::decode(const std::string& bytes) {
  return fromJSON(ostrel::parseConfigJSON(bytes, kConfigFile));
}

json ParakeetConfig::toJSON() const {
  // nlohmann/json turns a braced list into an object only if every element is a pair that starts
  // with a string. One entry of another form would make the whole list an array.
  json p = {{"sample_rate", preprocessor.sample_rate},
            {"normalize", preprocessor.normalize},
            {"window_size", preprocessor.window_size},
            {"window_stride", preprocessor.window_stride},
            {"window", preprocessor.window},
            {"features", preprocessor.features},
            {"n_fft", preprocessor.n_fft}};
  if (preprocessor.dither) p["dither"] = *preprocessor.dither;
  if (preprocessor.preemph) p["preemph"] = *preprocessor.preemph;

  json e = {{"feat_in", encoder.feat_in},
            {"n_layers", encoder.n_layers},
            {"d_model", encoder.d_model},
            {"n_heads", encoder.n_heads},
            {"ff_expansion_factor", encoder.ff_expansion_factor},
            {"subsampling_factor", encoder.subsampling_factor},
            {"self_attention_model", encoder.self_attention_model},
            {"subsampling", encoder.subsampling},
            {"conv_kernel_size", encoder.conv_kernel_size},
            {"subsampling_conv_channels", encoder.subsampling_conv_channels},
            {"pos_emb_max_len", encoder.pos_emb_max_len}};
  if (encoder.use_bias) e["use_bias"] = *encoder.use_bias;

  json d = {{"blank_as_pad", decoder.blank_as_pad},
            {"vocab_size", decoder.vocab_size},
            {"prednet",
             {{"pred_hidden", decoder.prednet.pred_hidden},
              {"pred_rnn_layers", decoder.prednet.pred_rnn_layers}}}};

  json j = {{"num_classes", joint.num_classes},
            {"vocabulary", joint.vocabulary},
            {"jointnet",
             {{"joint_hidden", joint.jointnet.joint_hidden},
              {"activation", joint.jointnet.activation},
              {"encoder_hidden", joint.jointnet.encoder_hidden},
              {"pred_hidden", joint.jointnet.pred_hidden}}}};
  if (joint.num_extra_outputs) j["num_extra_outputs"] = *joint.num_extra_outputs;

  // Starts as an empty object, not a default json, which is null: fromJSON needs "decoding" to be
  // an object even when all of its members are absent.
  json dec = json::object();
  if (decoding.model_type) dec["model_type"] = *decoding.model_type;
  if (decoding.durations) dec["durations"] = *decoding.durations;
  if (decoding.greedy) {
    json g = json::object();
    if (decoding.greedy->max_symbols) g["max_symbols"] = *decoding.greedy->max_symbols;
    dec["greedy"] = g;
  }

  return {{"preprocessor", p}, {"encoder", e}, {"decoder", d}, {"joint", j}, {"decoding", dec}};
}

// The default applies only when the key is absent. A list that is present but empty comes back
// empty, and validate rejects it.
std::vector<int64_t> ParakeetConfig::durationTable() const {
  return decoding.durations ? *decoding.durations : std::vector<int64_t>{0, 1, 2, 3, 4};
}

// Empty in two cases: no "greedy" object, or one without "max_symbols".
std::optional<int64_t> ParakeetConfig::maxSymbols() const {
  return decoding.greedy ? decoding.greedy->max_symbols : std::nullopt;
}

namespace {

int64_t samples(double seconds, int64_t sampleRate) {
  double v = seconds * static_cast<double>(sampleRate);
  return std::isfinite(v) && std::fabs(v) <= kMaxLength ? static_cast<int64_t>(v) : -1;
}

}  // namespace

int64_t ParakeetConfig::PreprocessorConfig::winLength() const { return samples(window_size, sample_rate); }

int64_t ParakeetConfig::PreprocessorConfig::hopLength() const { return samples(window_stride, sample_rate); }

// The logarithm of zero or of a negative number is not finite and could not be cast to int, so a
// factor below 1 gives no stages. A factor of 8 gives 3.
int ParakeetConfig::EncoderConfig::subsamplingStages() const {
  return subsampling_factor < 1 ? 0 : static_cast<int>(std::log2(static_cast<double>(subsampling_factor)));
}

// The order matters: each size is range-checked before it is used as a divisor or in a product, so
// the later arithmetic can neither divide by zero nor overflow 64 bits. Keep new relations below
// the range checks of the values they use.
void ParakeetConfig::validate() const {
  const auto& p = preprocessor;
  const auto& e = encoder;
  const auto& pn = decoder.prednet;
  const auto& jn = joint.jointnet;
  // Sizes are bounded by what a model of this family can be (every bound is
  // far above the released models), so that no configuration makes start-up
  // or a request allocate without measure.
  constexpr int64_t kMaxDim = 1 << 24;  // counts that cost no memory of their own

  // Both ends are inclusive.
  auto within = [&](const char* name, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) {
      breach(std::string(name) + " must lie between " + str(lo) + " and " + str(hi) + ", got " + str(v));
    }
  };

  // Front end.
  within("preprocessor.sample_rate", p.sample_rate, 1, 96000);
  within("preprocessor.features", p.features, 1, 512);
  within("preprocessor.n_fft", p.n_fft, 1, 16384);
  if (p.n_fft < 2 || p.n_fft % 2 != 0) {
    // An odd FFT size cannot frame an empty request.
    breach("preprocessor.n_fft must be even and at least 2, got " + str(p.n_fft));
  }
  // A product that was not finite or was too large arrives here as -1 and fails the same test as a
  // length that truncated to 0.
  int64_t win = winLength();
  int64_t hop = hopLength();
  if (win < 1) breach("window length (window_size x sample_rate) must be at least 1 sample");
  if (hop < 1) breach("hop length (window_stride x sample_rate) must be at least 1 sample");
  if (win > p.n_fft) {
    breach("window length " + str(win) + " samples is longer than n_fft " + str(p.n_fft));
  }

  // Encoder.
  within("encoder.feat_in", e.feat_in, 1, 512);
  within("encoder.d_model", e.d_model, 1, 8192);
  within("encoder.n_heads", e.n_heads, 1, 256);
  within("encoder.ff_expansion_factor", e.ff_expansion_factor, 1, 64);
  within("encoder.subsampling_conv_channels", e.subsampling_conv_channels, 1, 1024);
  within("encoder.conv_kernel_size", e.conv_kernel_size, 1, 255);
  within("encoder.pos_emb_max_len", e.pos_emb_max_len, 1, 65536);
  within("encoder.n_layers", e.n_layers, 0, 512);
  // n_heads is at least 1 by now, so the remainder is defined. With d_model 1024, 8 heads pass at
  // 128 values each and 6 heads fail.
  if (e.d_model % e.n_heads != 0) {
    breach("encoder.n_heads " + str(e.n_heads) + " does not divide encoder.d_model " + str(e.d_model));
  }
  if (e.conv_kernel_size % 2 == 0) {
    breach("encoder.conv_kernel_size must be odd, got " + str(e.conv_kernel_size));
  }
  // Any factor of at least 2: log2 of it, truncated, stride-2 stages (6
  // gives two).
  within("encoder.subsampling_factor", e.subsampling_factor, 2, 1024);
  if (e.self_attention_model != "rel_pos") {
    breach("encoder.self_attention_model must be \"rel_pos\", got \"" + e.self_attention_model + "\"");
  }
  // The two separate limits would still allow 8192 x 64 = 524288, so the product gets a limit of
  // its own.
  if (e.d_model * e.ff_expansion_factor > 65536) {
    breach("encoder feed-forward width d_model x ff_expansion_factor is " + str(e.d_model * e.ff_expansion_factor) +
           ", more than 65536");
  }
  // The position table is built at start-up: 2 x pos_emb_max_len - 1 rows of
  // d_model floats.
  constexpr int64_t kMaxTableElements = int64_t{1} << 26;
  // With d_model 1024 the limit of 67108864 values allows 65536 rows: a pos_emb_max_len of 32768
  // needs 65535 and passes, 32769 needs 65537 and fails. At the upper limits of both factors the
  // product is about 1.07 billion, well within int64_t.
  if ((2 * e.pos_emb_max_len - 1) * e.d_model > kMaxTableElements) {
    breach("the position table of (2 x encoder.pos_emb_max_len - 1) x encoder.d_model = " +
           str((2 * e.pos_emb_max_len - 1) * e.d_model) + " values is more than " + str(kMaxTableElements));
  }

  // Relation 1: the mel bins are the encoder's input features.
  if (p.features != e.feat_in) {
    breach("preprocessor.features " + str(p.features) + " must equal encoder.feat_in " + str(e.feat_in));
  }

  // Prediction and joint networks.
  within("decoder.prednet.pred_hidden", pn.pred_hidden, 1, 8192);
  within("decoder.prednet.pred_rnn_layers", pn.pred_rnn_layers, 1, 64);
  within("joint.jointnet.joint_hidden", jn.joint_hidden, 1, 8192);
  within("decoder.vocab_size", decoder.vocab_size, 0, 1 << 20);
  within("joint.num_classes", joint.num_classes, 0, 1 << 20);
  within("joint.num_extra_outputs", numExtraOutputs(), 0, 1024);

  // Relation 2: the joint projects encoder frames and prediction outputs.
  if (jn.encoder_hidden != e.d_model) {
    breach("joint.jointnet.encoder_hidden " + str(jn.encoder_hidden) + " must equal encoder.d_model " +
           str(e.d_model));
  }
  if (jn.pred_hidden != pn.pred_hidden) {
    breach("joint.jointnet.pred_hidden " + str(jn.pred_hidden) + " must equal decoder.prednet.pred_hidden " +
           str(pn.pred_hidden));
  }

  // Relation 3: every emitted token is fed back through the embedding.
  const int64_t V = static_cast<int64_t>(joint.vocabulary.size());
  // Emitted ids run from 0 to V - 1, so V rows are enough. With 1024 pieces a vocab_size of 1023
  // passes only when blank_as_pad adds its row. The blank id V needs no row, because
  // ParakeetTDT::decodeStep uses a separate blank embedding for it.
  int64_t rows = decoder.vocab_size + (decoder.blank_as_pad ? 1 : 0);
  if (rows < V) {
    breach("the token embedding has " + str(rows) + " rows (decoder.vocab_size" +
           (decoder.blank_as_pad ? " + 1" : "") + ") but the vocabulary has " + str(V) + " pieces");
  }

  // Relation 5: the decoder needs a duration to advance by.
  std::vector<int64_t> durations = durationTable();
  if (durations.empty()) breach("decoding.durations is empty");
  // A negative entry would move greedyDecode back to earlier frames, and it might never finish.
  // Zero is allowed, since the zero-advance cap deals with it.
  for (int64_t d : durations) {
    if (d < 0 || d > kMaxDim) breach("decoding.durations holds " + str(d) + "; entries must be non-negative");
  }

  // Relation 6: one request's decoding work is bounded. Each zero-advance
  // step repeats a frame; the cap moves the loop on after that many.
  if (auto cap = maxSymbols(); cap && *cap > kMaxMaxSymbols) {
    breach("decoding.greedy.max_symbols must be at most " + str(kMaxMaxSymbols) + ", got " + str(*cap));
  }

  // Relation 4: tokens, the blank at V, then one output per duration.
  if (joint.num_classes != V) {
    breach("joint.num_classes " + str(joint.num_classes) + " must equal the vocabulary size " + str(V));
  }
  // An absent num_extra_outputs counts as 0 and so fails here, because the duration table is known
  // to hold at least one entry.
  if (numExtraOutputs() != static_cast<int64_t>(durations.size())) {
    breach("joint.num_extra_outputs " + str(numExtraOutputs()) + " must equal the number of durations " +
           str(static_cast<int64_t>(durations.size())));
  }
  // stepArrays takes an argmax over the outputs from V + 1 onwards, which needs at least one of
  // them. The two relations above and the non-empty table already imply this, so the test matters
  // if one of them is ever loosened.
  if (jointOutputWidth() <= V + 1) {
    breach("the joint output width " + str(jointOutputWidth()) + " leaves no duration outputs after the " +
           str(V + 1) + " token and blank outputs");
  }
}

// nlohmann/json finds this pair by argument-dependent lookup, which is what makes
// get<ParakeetConfig>() and assignment to a json work. Neither direction calls validate.
void from_json(const json& j, ParakeetConfig& c) { c = ParakeetConfig::fromJSON(j); }
void to_json(json& j, const ParakeetConfig& c) { j = c.toJSON(); }

QuantConfig QuantConfig::decode(const std::string& bytes) {
  QuantConfig q;
  // With exceptions turned off, bad JSON yields a discarded value, which has to be tested before
  // anything reads from it.
  json root = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return q;
  try {
    ObjectReader r(root, kConfigFile);
    if (auto d = r.optObject("quantization")) {
      // Filled as a local and stored only after the last read, so a throw halfway leaves no
      // half-read details behind. Once the object exists, "bits" and "group_size" are both
      // required, and a lack of either one drops the whole entry.
      QuantDetails details;
      details.bits = d->integer("bits");
      details.group_size = d->integer("group_size");
      details.mode = d->optText("mode");
      q.quantization = details;
    }
  } catch (const ConfigDecodingError&) {
    q.quantization.reset();
  }
  return q;
}

// Without quantization the result is an empty object, which decode reads back as no quantization.
json QuantConfig::toJSON() const {
  json root = json::object();
  if (quantization) {
    json d = {{"bits", quantization->bits}, {"group_size", quantization->group_size}};
    if (quantization->mode) d["mode"] = *quantization->mode;
    root["quantization"] = d;
  }
  return root;
}

}  // namespace lumbrac
