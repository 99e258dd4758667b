#include "lumbrac/ParakeetConfig.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace lumbrac {

using nlohmann::json;

namespace {

// Reads members of one JSON object, naming the full key path in errors.
class ObjectReader {
 public:
  ObjectReader(const json& obj, std::string path) : obj_(obj), path_(std::move(path)) {
    if (!obj_.is_object()) {
      fail(path_.empty() ? std::string("config.json: the root must be an object")
                         : "config.json: \"" + path_ + "\" must be an object");
    }
  }

  int64_t integer(const char* key) { return checkedInteger(key, required(key)); }
  double real(const char* key) { return checkedReal(key, required(key)); }
  std::string text(const char* key) { return checkedText(key, required(key)); }
  bool boolean(const char* key) { return checkedBoolean(key, required(key)); }
  ObjectReader object(const char* key) { return ObjectReader(required(key), keyPath(key)); }

  std::optional<int64_t> optInteger(const char* key) {
    const json* v = optional(key);
    return v ? std::optional<int64_t>(checkedInteger(key, *v)) : std::nullopt;
  }
  std::optional<double> optReal(const char* key) {
    const json* v = optional(key);
    return v ? std::optional<double>(checkedReal(key, *v)) : std::nullopt;
  }
  std::optional<std::string> optText(const char* key) {
    const json* v = optional(key);
    return v ? std::optional<std::string>(checkedText(key, *v)) : std::nullopt;
  }
  std::optional<bool> optBoolean(const char* key) {
    const json* v = optional(key);
    return v ? std::optional<bool>(checkedBoolean(key, *v)) : std::nullopt;
  }
  std::optional<ObjectReader> optObject(const char* key) {
    const json* v = optional(key);
    return v ? std::optional<ObjectReader>(ObjectReader(*v, keyPath(key))) : std::nullopt;
  }

  std::vector<std::string> textList(const char* key) {
    const json& v = required(key);
    if (!v.is_array()) fail(typeError(key, "a list of strings"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) fail(typeError(key, "a list of strings"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  std::optional<std::vector<int64_t>> optIntegerList(const char* key) {
    const json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) fail(typeError(key, "a list of integers"));
    std::vector<int64_t> out;
    for (const auto& e : *v) {
      if (!isInteger(e)) fail(typeError(key, "a list of integers"));
      out.push_back(e.get<int64_t>());
    }
    return out;
  }

 private:
  const json& obj_;
  std::string path_;

  [[noreturn]] static void fail(const std::string& message) { throw ConfigDecodingError(message); }

  std::string keyPath(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  std::string typeError(const char* key, const char* what) const {
    return "config.json: \"" + keyPath(key) + "\" must be " + what;
  }

  const json& required(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      fail("config.json: missing required key \"" + keyPath(key) + "\"");
    }
    return *it;
  }

  // Missing and null are the same: no value.
  const json* optional(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  static bool isInteger(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return true;
    return v.is_number_unsigned() &&
           v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }

  int64_t checkedInteger(const char* key, const json& v) const {
    if (!isInteger(v)) fail(typeError(key, "an integer"));
    return v.get<int64_t>();
  }
  double checkedReal(const char* key, const json& v) const {
    if (!v.is_number()) fail(typeError(key, "a number"));
    return v.get<double>();
  }
  std::string checkedText(const char* key, const json& v) const {
    if (!v.is_string()) fail(typeError(key, "a string"));
    return v.get<std::string>();
  }
  bool checkedBoolean(const char* key, const json& v) const {
    if (!v.is_boolean()) fail(typeError(key, "true or false"));
    return v.get<bool>();
  }
};

[[noreturn]] void breach(const std::string& message) {
  throw ConfigConsistencyError("Inconsistent configuration: " + message);
}

std::string str(int64_t v) { return std::to_string(v); }

// Lengths in samples must be finite and small enough for the engine's
// 32-bit shapes.
constexpr double kMaxLength = 2147483647.0;

}  // namespace

ParakeetConfig ParakeetConfig::fromJSON(const json& root) {
  ObjectReader r(root, "");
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
  if (auto g = dec.optObject("greedy")) {
    GreedyConfig greedy;
    greedy.max_symbols = g->optInteger("max_symbols");
    c.decoding.greedy = greedy;
  }
  return c;
}

ParakeetConfig ParakeetConfig::decode(const std::string& bytes) {
  json root = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) {
    throw ConfigDecodingError("config.json: not valid JSON");
  }
  return fromJSON(root);
}

json ParakeetConfig::toJSON() const {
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

std::vector<int64_t> ParakeetConfig::durationTable() const {
  return decoding.durations ? *decoding.durations : std::vector<int64_t>{0, 1, 2, 3, 4};
}

std::optional<int64_t> ParakeetConfig::maxSymbols() const {
  return decoding.greedy ? decoding.greedy->max_symbols : std::nullopt;
}

int64_t ParakeetConfig::winLength() const {
  double v = preprocessor.window_size * static_cast<double>(preprocessor.sample_rate);
  return std::isfinite(v) && std::fabs(v) <= kMaxLength ? static_cast<int64_t>(v) : -1;
}

int64_t ParakeetConfig::hopLength() const {
  double v = preprocessor.window_stride * static_cast<double>(preprocessor.sample_rate);
  return std::isfinite(v) && std::fabs(v) <= kMaxLength ? static_cast<int64_t>(v) : -1;
}

void ParakeetConfig::validate() const {
  const auto& p = preprocessor;
  const auto& e = encoder;
  const auto& pn = decoder.prednet;
  const auto& jn = joint.jointnet;
  constexpr int64_t kMaxDim = 1 << 24;  // far above any real model, far below overflow

  auto positive = [&](const char* name, int64_t v) {
    if (v < 1 || v > kMaxDim) breach(std::string(name) + " must lie between 1 and " + str(kMaxDim) + ", got " + str(v));
  };

  // Front end.
  positive("preprocessor.sample_rate", p.sample_rate);
  positive("preprocessor.features", p.features);
  positive("preprocessor.n_fft", p.n_fft);
  if (p.n_fft < 2 || p.n_fft % 2 != 0) {
    // An odd FFT size cannot frame an empty request.
    breach("preprocessor.n_fft must be even and at least 2, got " + str(p.n_fft));
  }
  int64_t win = winLength();
  int64_t hop = hopLength();
  if (win < 1) breach("window length (window_size x sample_rate) must be at least 1 sample");
  if (hop < 1) breach("hop length (window_stride x sample_rate) must be at least 1 sample");
  if (win > p.n_fft) {
    breach("window length " + str(win) + " samples is longer than n_fft " + str(p.n_fft));
  }

  // Encoder.
  positive("encoder.feat_in", e.feat_in);
  positive("encoder.d_model", e.d_model);
  positive("encoder.n_heads", e.n_heads);
  positive("encoder.ff_expansion_factor", e.ff_expansion_factor);
  positive("encoder.subsampling_conv_channels", e.subsampling_conv_channels);
  positive("encoder.conv_kernel_size", e.conv_kernel_size);
  positive("encoder.pos_emb_max_len", e.pos_emb_max_len);
  if (e.n_layers < 0 || e.n_layers > 4096) {
    breach("encoder.n_layers must lie between 0 and 4096, got " + str(e.n_layers));
  }
  if (e.d_model % e.n_heads != 0) {
    breach("encoder.n_heads " + str(e.n_heads) + " does not divide encoder.d_model " + str(e.d_model));
  }
  if (e.conv_kernel_size % 2 == 0) {
    breach("encoder.conv_kernel_size must be odd, got " + str(e.conv_kernel_size));
  }
  int64_t s = e.subsampling_factor;
  if (s < 2 || s > 1024 || (s & (s - 1)) != 0) {
    breach("encoder.subsampling_factor must be a power of two of at least 2, got " + str(s));
  }
  if (e.self_attention_model != "rel_pos") {
    breach("encoder.self_attention_model must be \"rel_pos\", got \"" + e.self_attention_model + "\"");
  }
  if (e.d_model * e.ff_expansion_factor > kMaxDim) {
    breach("encoder feed-forward width d_model x ff_expansion_factor is too large");
  }

  // Relation 1: the mel bins are the encoder's input features.
  if (p.features != e.feat_in) {
    breach("preprocessor.features " + str(p.features) + " must equal encoder.feat_in " + str(e.feat_in));
  }

  // Prediction and joint networks.
  positive("decoder.prednet.pred_hidden", pn.pred_hidden);
  if (pn.pred_rnn_layers < 1 || pn.pred_rnn_layers > 64) {
    breach("decoder.prednet.pred_rnn_layers must lie between 1 and 64, got " + str(pn.pred_rnn_layers));
  }
  positive("joint.jointnet.joint_hidden", jn.joint_hidden);
  if (decoder.vocab_size < 0 || decoder.vocab_size > kMaxDim) {
    breach("decoder.vocab_size must lie between 0 and " + str(kMaxDim) + ", got " + str(decoder.vocab_size));
  }
  if (joint.num_classes < 0 || joint.num_classes > kMaxDim) {
    breach("joint.num_classes must lie between 0 and " + str(kMaxDim) + ", got " + str(joint.num_classes));
  }
  if (numExtraOutputs() < 0 || numExtraOutputs() > kMaxDim) {
    breach("joint.num_extra_outputs must lie between 0 and " + str(kMaxDim) + ", got " + str(numExtraOutputs()));
  }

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
  int64_t rows = decoder.vocab_size + (decoder.blank_as_pad ? 1 : 0);
  if (rows < V) {
    breach("the token embedding has " + str(rows) + " rows (decoder.vocab_size" +
           (decoder.blank_as_pad ? " + 1" : "") + ") but the vocabulary has " + str(V) + " pieces");
  }

  // Relation 5: the decoder needs a duration to advance by.
  std::vector<int64_t> durations = durationTable();
  if (durations.empty()) breach("decoding.durations is empty");
  for (int64_t d : durations) {
    if (d < 0 || d > kMaxDim) breach("decoding.durations holds " + str(d) + "; entries must be non-negative");
  }

  // Relation 4: tokens, the blank at V, then one output per duration.
  if (joint.num_classes != V) {
    breach("joint.num_classes " + str(joint.num_classes) + " must equal the vocabulary size " + str(V));
  }
  if (numExtraOutputs() != static_cast<int64_t>(durations.size())) {
    breach("joint.num_extra_outputs " + str(numExtraOutputs()) + " must equal the number of durations " +
           str(static_cast<int64_t>(durations.size())));
  }
  if (jointOutputWidth() <= V + 1) {
    breach("the joint output width " + str(jointOutputWidth()) + " leaves no duration outputs after the " +
           str(V + 1) + " token and blank outputs");
  }
}

void from_json(const json& j, ParakeetConfig& c) { c = ParakeetConfig::fromJSON(j); }
void to_json(json& j, const ParakeetConfig& c) { j = c.toJSON(); }

QuantConfig QuantConfig::decode(const std::string& bytes) {
  QuantConfig q;
  json root = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return q;
  try {
    ObjectReader r(root, "");
    if (auto d = r.optObject("quantization")) {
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
