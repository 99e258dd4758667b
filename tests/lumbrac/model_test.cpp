/*
 * Checks loading and transcription end to end on small generated models. A test writes config.json
 * and model.safetensors into its own folder, edits them first when it wants a special case, loads
 * the folder with an explicit environment and compares the transcript, the profile counters or the
 * failure text. The demo weights give a fixed transcript, which makes a wrong load visible; two
 * helpers rewrite joint or decoder weights where the decoding loop itself is under test. The
 * handler test works on static state of Lumbrac instead, which has to be set up before a request
 * is made.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <unistd.h>

#include <mlx/mlx.h>

#include "OstrelCore/HTTPMessage.h"
#include "lumbrac/CheckpointLoading.h"
#include "lumbrac/DemoModel.h"
#include "lumbrac/Lumbrac.h"
#include "nn/Quantized.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;
using lumbrac::DemoModelOptions;
using nlohmann::json;

namespace {

// A fresh folder per test, removed afterwards.
class ModelFolder : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run side by side apart; the test name does the same
    // within one process.
    dir = fs::temp_directory_path() /
          ("lumbrac_model_test_" + std::to_string(::getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    // Matters when an earlier process with the same id died before TearDown and left its files
    // behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a load reads it.
  void writeConfig(const json& config) { std::ofstream(dir / "config.json") << config.dump(); }
  void writeCheckpoint(const std::unordered_map<std::string, mx::array>& tensors) {
    mx::save_safetensors((dir / "model.safetensors").string(), tensors);
  }
  // DemoModelTranscribesInEveryStorageForm deletes the folder just before calling this, so it
  // relies on writeDemoModel to create it again.
  void writeModel(const DemoModelOptions& options = {}) { lumbrac::writeDemoModel(dir.string(), options); }

  // Settings travel in `env`, so one test can hold two differently configured models at the same
  // time.
  std::shared_ptr<lumbrac::ParakeetTDT> load(const ostrel::Environment& env = {}) {
    return lumbrac::loadParakeetModel(dir.string(), env);
  }

  // The message of the load's failure, "" when it succeeds.
  std::string loadError(const ostrel::Environment& env = {}) {
    try {
      load(env);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  fs::path dir;
};

// Reads the clip's bytes as float32 samples, four bytes to a sample. The array constructor copies
// from the pointer, so the local buffer may go away on return.
mx::array clip(double seconds) {
  auto bytes = lumbrac::demoClipBytes(seconds);
  return mx::array(reinterpret_cast<const float*>(bytes.data()), {static_cast<int>(bytes.size() / 4)}, mx::float32);
}

// Stand-in weights that make the decoding depend on the audio.
void scramble(std::unordered_map<std::string, mx::array>& tensors) {
  // A fixed seed gives the same weights on every run. The state is shared by the four calls below,
  // so reordering them or changing a shape changes the weights that follow.
  uint32_t state = 12345;
  auto noise = [&](const mx::Shape& shape, float amplitude) {
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d);
    std::vector<float> v(n);
    for (auto& x : v) {
      state = state * 1664525u + 1013904223u;
      // Dropping the low 8 bits leaves 24, which a float holds exactly. Dividing by 2^24 gives [0,
      // 1), and the rest maps that to [-amplitude, amplitude).
      x = (static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f) * amplitude;
    }
    return mx::array(v.begin(), shape, mx::float32);
  };
  // insert_or_assign is used because mx::array has no default constructor, which operator[] of the
  // map would need.
  tensors.insert_or_assign("joint.enc.weight", noise({32, 32}, 1.0f));
  tensors.insert_or_assign("joint.joint_net.2.weight", noise({12, 32}, 1.0f));
  tensors.insert_or_assign("joint.joint_net.2.bias", noise({12}, 0.5f));
  tensors.insert_or_assign("decoder.prediction.dec_rnn.lstm.0.Wh", noise({128, 32}, 0.5f));
}

}  // namespace

TEST_F(ModelFolder, DemoModelTranscribesInEveryStorageForm) {
  struct Case {
    const char* name;
    DemoModelOptions options;
    const char* quantizedPath;  // a layer that must come out quantized, or null
    int bits;
  };
  DemoModelOptions affine4;
  affine4.quantMode = "affine";
  // Copied from affine4 to inherit its mode; the later changes to bits and group size leave
  // affine4 itself at the defaults.
  DemoModelOptions affine8 = affine4;
  affine8.quantBits = 8;
  affine8.quantGroupSize = 64;
  DemoModelOptions affine3 = affine4;
  affine3.quantBits = 3;
  DemoModelOptions mxfp4;
  mxfp4.quantMode = "mxfp4";
  DemoModelOptions bf16;
  bf16.dtype = mx::bfloat16;
  const Case cases[] = {{"dense", {}, nullptr, 0},
                        {"bfloat16 tensors", bf16, nullptr, 0},
                        {"affine 4-bit", affine4, "joint.outProj", 4},
                        {"affine 3-bit", affine3, "encoder.layers.0.selfAttn.linearQ", 3},
                        {"affine 8-bit group 64", affine8, "encoder.layers.0.ff1.linear2", 8},
                        {"mxfp4", mxfp4, "decoder.embed", 4}};
  for (const auto& c : cases) {
    // Starts from an absent folder so that no file of the previous storage form can be picked up.
    fs::remove_all(dir);
    writeModel(c.options);
    // Both inference types for the dense checkpoint; the default for the rest.
    std::vector<const char*> dtypes = {"bfloat16"};
    // Both conditions are needed: the "bfloat16 tensors" case has no quantization mode either and
    // is kept out by its dtype.
    if (!c.options.quantMode && c.options.dtype == mx::float32) dtypes.push_back("float32");
    for (const char* dtype : dtypes) {
      auto model = load({{"LUMBRAC_INFERENCE_DTYPE", dtype}});
      auto result = model->transcribe(clip(0.2));
      EXPECT_EQ(result.text, lumbrac::kDemoTranscript) << c.name << " " << dtype;
      EXPECT_EQ(result.profile.emittedTokens, 4);
      EXPECT_FALSE(model->training());
      if (c.quantizedPath) {
        bool found = false;
        for (auto& [path, leaf] : model->leafModules()) {
          // Leaves are found by their path in the model, which differs from the checkpoint key:
          // joint.outProj is stored as joint.joint_net.2.
          if (path != c.quantizedPath) continue;
          auto* q = dynamic_cast<ostrel::nn::Quantized*>(leaf.get());
          // The cast gives null when the layer stayed dense. ASSERT ends the test there, since the
          // next lines dereference the pointer.
          ASSERT_NE(q, nullptr) << c.name;
          EXPECT_EQ(q->bits(), c.bits);
          EXPECT_EQ(q->mode(), *c.options.quantMode);
          found = true;
        }
        // Without this, a renamed layer would match nothing in the loop and the case would pass
        // unchecked.
        EXPECT_TRUE(found) << c.name;
      }
    }
  }
}

TEST_F(ModelFolder, OnlyLayersWithScalesAreQuantized) {
  DemoModelOptions options;
  json config = lumbrac::demoConfigJSON(options);
  // The config announces quantization for the model as a whole, while the checkpoint below has
  // scales for a single layer. The scales must decide.
  config["quantization"] = {{"bits", 4}, {"group_size", 32}};
  auto tensors = lumbrac::demoCheckpoint(options);
  // The 12x32 weight becomes 12x4 packed uint32 words (32 values of 4 bits are 128 bits) plus 12x1
  // scales and biases. These "biases" are quantization offsets; the layer's own "bias" stays in
  // the checkpoint next to them.
  auto parts = mx::quantize(tensors.at("joint.joint_net.2.weight"), 32, 4, "affine");
  tensors.insert_or_assign("joint.joint_net.2.weight", parts[0]);
  tensors.insert_or_assign("joint.joint_net.2.scales", parts[1]);
  tensors.insert_or_assign("joint.joint_net.2.biases", parts[2]);
  writeConfig(config);
  writeCheckpoint(tensors);
  auto model = load();
  size_t quantized = 0;
  for (auto& [path, leaf] : model->leafModules()) {
    if (ostrel::nn::isQuantized(*leaf)) {
      EXPECT_EQ(path, "joint.outProj");
      ++quantized;
    }
  }
  // The path check in the loop passes when nothing is quantized, so the count has to be checked
  // too.
  EXPECT_EQ(quantized, 1u);
  EXPECT_EQ(model->transcribe(clip(0.2)).text, lumbrac::kDemoTranscript);
}

TEST_F(ModelFolder, LoadFailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void(json& config, std::unordered_map<std::string, mx::array>& tensors)> edit;
    bool writeConfigFile;
    bool writeWeights;
    const char* expected;
  };
  auto none = [](json&, std::unordered_map<std::string, mx::array>&) {};
  const Case cases[] = {
      {"missing config.json", none, false, true, "config.json: no such file"},
      {"missing model.safetensors", none, true, false, "model.safetensors: no such file"},
      {"unused key", [](json&, auto& t) { t.insert_or_assign("decoder.prediction.extra.weight", mx::zeros({2})); },
       true, true, "Unused key 'decoder.prediction.extra.weight'"},
      {"missing tensor", [](json&, auto& t) { t.erase("joint.pred.bias"); }, true, true,
       "Parameter 'joint.predProj.bias' of the model is not set"},
      {"shape mismatch", [](json&, auto& t) { t.insert_or_assign("joint.joint_net.2.bias", mx::zeros({13})); }, true,
       true, "Shape mismatch for parameter 'joint.outProj.bias'"},
      {"two keys for one parameter",
       [](json&, auto& t) { t.insert_or_assign("layers.0.norm_out.weight", mx::ones({32})); }, true, true,
       "Checkpoint keys 'encoder.layers.0.norm_out.weight' and 'layers.0.norm_out.weight' both map to the model key "
       "'encoder.layers.0.normOut.weight'"},
      {"scales of a layer that cannot be quantized",
       [](json& c, auto& t) {
         c["quantization"] = {{"bits", 4}, {"group_size", 32}};
         t.insert_or_assign("encoder.layers.0.norm_out.scales", mx::zeros({32, 1}));
       },
       true, true, "Unused key 'encoder.layers.0.normOut.scales'"},
      {"quantized checkpoint with a malformed quantization object",
       [](json& c, auto& t) {
         // With "group_size" absent the layer is not quantized, so its quantization tensors have
         // no parameter to go to. The packed weight no longer has the dense shape either, yet the
         // expected message is the unused key.
         c["quantization"] = {{"bits", 4}};
         auto parts = mx::quantize(t.at("joint.pred.weight"), 32, 4, "affine");
         t.insert_or_assign("joint.pred.weight", parts[0]);
         t.insert_or_assign("joint.pred.scales", parts[1]);
         t.insert_or_assign("joint.pred.biases", parts[2]);
       },
       true, true, "Unused key 'joint.predProj.biases'"},
      {"inconsistent configuration", [](json& c, auto&) { c["joint"]["jointnet"]["encoder_hidden"] = 16; }, true,
       true, "Inconsistent configuration: joint.jointnet.encoder_hidden 16 must equal encoder.d_model 32"},
      {"empty duration table", [](json& c, auto&) { c["decoding"]["durations"] = json::array(); }, true, true,
       "decoding.durations is empty"},
      {"undecodable configuration", [](json& c, auto&) { c["encoder"].erase("n_heads"); }, true, true,
       "missing required key \"encoder.n_heads\""},
  };
  for (const auto& c : cases) {
    // Files of the previous case must go: the first case writes model.safetensors, which would
    // hide the failure wanted by the second.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Config and tensors are rebuilt for each case, so an edit is the single difference from a
    // model that loads.
    json config = lumbrac::demoConfigJSON();
    auto tensors = lumbrac::demoCheckpoint();
    c.edit(config, tensors);
    if (c.writeConfigFile) writeConfig(config);
    if (c.writeWeights) writeCheckpoint(tensors);
    std::string message = loadError();
    // A substring search, because the messages for missing files also contain the folder, which
    // changes from run to run.
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
  }

  // A file that is not a safetensors file fails with the reader's error.
  fs::remove_all(dir);
  fs::create_directories(dir);
  writeConfig(lumbrac::demoConfigJSON());
  std::ofstream(dir / "model.safetensors") << "not a checkpoint";
  // The streamed loadError() is evaluated only when the check fails, so a passing run loads once
  // here.
  EXPECT_NE(loadError().find("model.safetensors"), std::string::npos) << loadError();
}

TEST_F(ModelFolder, SubsamplingFactorSixRunsTwoStages) {
  // log2(6) truncates to 2: the demo's two-stage checkpoint (factor 4) fits.
  json config = lumbrac::demoConfigJSON();
  config["encoder"]["subsampling_factor"] = 6;
  writeConfig(config);
  writeCheckpoint(lumbrac::demoCheckpoint());
  auto model = load();
  EXPECT_EQ(model->encoder->preEncode->samplingNum, 2);
  auto result = model->transcribe(clip(1.0));
  EXPECT_EQ(result.text, lumbrac::kDemoTranscript);
  // Each stage halves the frame count rounding up: (101 + 1) / 2 = 51, then (51 + 1) / 2 = 26. A
  // third stage would give 13.
  EXPECT_EQ(result.profile.encoderFrames, 26);  // 101 -> 51 -> 26
}

TEST_F(ModelFolder, CompiledDecodeStepGivesTheTokensOfTheDirectOne) {
  auto tensors = lumbrac::demoCheckpoint();
  // The plain demo weights give the same transcript whatever the clip, so two decoders could agree
  // on them while treating the audio differently.
  scramble(tensors);
  writeConfig(lumbrac::demoConfigJSON());
  writeCheckpoint(tensors);
  for (const char* dtype : {"float32", "bfloat16"}) {
    auto direct = load({{"LUMBRAC_INFERENCE_DTYPE", dtype}});
    auto compiled = load({{"LUMBRAC_INFERENCE_DTYPE", dtype}, {"LUMBRAC_COMPILE_DECODE", "1"}});
    EXPECT_FALSE(direct->compiledDecodeStep.has_value());
    // ASSERT, because without the compiled step the comparison below would set the direct path
    // against itself.
    ASSERT_TRUE(compiled->compiledDecodeStep.has_value());
    compiled->prewarmDecodeStep();
    direct->prewarmDecodeStep();  // nothing to do
    int64_t emitted = 0;
    // Two clip lengths on the same pair of models also cover a second transcription after a first
    // one.
    for (double seconds : {0.3, 1.2}) {
      auto a = direct->transcribe(clip(seconds));
      auto b = compiled->transcribe(clip(seconds));
      EXPECT_EQ(a.text, b.text) << dtype << " " << seconds;
      // Equal text does not prove equal decoding: a different run of blanks shows up in the step
      // count alone.
      EXPECT_EQ(a.profile.decodeSteps, b.profile.decodeSteps);
      EXPECT_EQ(a.profile.emittedTokens, b.profile.emittedTokens);
      emitted += a.profile.emittedTokens;
    }
    // The comparison means something only when tokens were emitted.
    EXPECT_GT(emitted, 3) << dtype;
  }
}

// The demo joint with the scores that follow "brac" (hidden unit 4) set
// anew: `next` wins the token, `durationIndex` the duration.
std::unordered_map<std::string, mx::array> afterBrac(int next, int durationIndex) {
  auto tensors = lumbrac::demoCheckpoint();
  // item<float>() below has to read float32 elements, so the weight is converted first whatever
  // type it is stored in.
  mx::array w = mx::astype(tensors.at("joint.joint_net.2.weight"), mx::float32);
  std::vector<float> v(w.size());
  for (int r = 0; r < w.shape(0); ++r) {
    for (int c = 0; c < w.shape(1); ++c) v[r * w.shape(1) + c] = mx::take(mx::take(w, r, 0), c, 0).item<float>();
  }
  const int J = w.shape(1);
  // Clears what hidden unit 4 adds to each of the 12 outputs, so the two scores set next are its
  // whole contribution.
  for (int r = 0; r < w.shape(0); ++r) v[r * J + 4] = 0.0f;
  v[next * J + 4] = 10.0f;
  // Rows 0 to 6 score tokens and rows 7 to 11 durations, so durationIndex must be 0 to 4. Index 3
  // with J = 32 sets v[10 * 32 + 4] = v[324].
  v[(7 + durationIndex) * J + 4] = 20.0f;
  tensors.insert_or_assign("joint.joint_net.2.weight", mx::array(v.begin(), w.shape(), mx::float32));
  return tensors;
}

TEST_F(ModelFolder, CraftedJointDrivesTheLoop) {
  // "brac" again and again without advancing: the zero-advance cap moves
  // the loop on, "max_symbols" when configured, 10 when not.
  writeCheckpoint(afterBrac(4, 0));
  for (std::optional<int> cap : {std::optional<int>(3), std::optional<int>()}) {
    json config = lumbrac::demoConfigJSON();
    if (cap) {
      config["decoding"]["greedy"]["max_symbols"] = *cap;
    } else {
      // Removes the whole "greedy" object, so the loader also has to cope with the missing parent
      // of "max_symbols".
      config["decoding"].erase("greedy");
    }
    writeConfig(config);
    auto result = load()->transcribe(clip(0.3));
    const int64_t T = result.profile.encoderFrames;
    const int64_t c = cap.value_or(10);
    // With one frame the loop would end at the first cap; more are needed to show that decoding
    // goes on after it.
    ASSERT_GT(T, 1);
    // Durations are zero throughout, so a frame ends only by reaching the cap: c steps on each of
    // T frames, and every step emits a token.
    EXPECT_EQ(result.profile.decodeSteps, c * T);
    EXPECT_EQ(result.profile.emittedTokens, c * T);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(result.text.rfind("hello from lumbracbrac", 0), 0u) << result.text;
  }

  // After "brac" a blank that advances three frames (duration index 3).
  writeConfig(lumbrac::demoConfigJSON());
  writeCheckpoint(afterBrac(6, 3));
  auto result = load()->transcribe(clip(0.5));
  const int64_t T = result.profile.encoderFrames;
  EXPECT_EQ(result.text, lumbrac::kDemoTranscript);
  EXPECT_EQ(result.profile.emittedTokens, 4);
  // The four tokens take no frames. The blank leaves "brac" as the last token, so it repeats,
  // three frames at a time, until T is covered: T / 3 rounded up. T = 13 would give 4 + 5 = 9
  // steps.
  EXPECT_EQ(result.profile.decodeSteps, 4 + (T + 2) / 3);
}

TEST_F(ModelFolder, TraceAndProfileLines) {
  writeModel();
  // A limit of 2 traces steps 0 and 1, which is why step 2 must be absent from the output below.
  auto model = load({{"PARAKEET_DEBUG_STEPS", "2"}, {"LUMBRAC_PROFILE", "on"}});
  // One sample: a single encoder frame, so there is no frame 3 to show.
  testing::internal::CaptureStderr();
  auto result = model->transcribe(mx::zeros({1}));
  std::string err = testing::internal::GetCapturedStderr();
  // One frame is enough for the whole transcript because the demo's tokens advance by zero frames.
  EXPECT_EQ(result.text, lumbrac::kDemoTranscript);
  EXPECT_NE(err.find("debug mel=[1, 1, 16] features=[1, 1, 32] lengths=array([1], dtype=int32)\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("debug feat mean="), std::string::npos);
  EXPECT_NE(err.find("first_t0=array(["), std::string::npos);
  EXPECT_EQ(err.find("first_t3="), std::string::npos);
  // The last hex escape ends at 81 because "h" is not a hex digit; a label starting with a to f
  // would need the literal split.
  EXPECT_NE(err.find("debug step=0 time=0 token=1 duration=0 label=\xE2\x96\x81hello\n"), std::string::npos) << err;
  EXPECT_NE(err.find("debug proposed hidden mean=0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("debug step=1 time=0 token=2 duration=0"), std::string::npos);
  EXPECT_EQ(err.find("debug step=2"), std::string::npos);
  EXPECT_NE(err.find("profile audio_samples=1 "), std::string::npos) << err;

  // Four or more frames show frame 3 as well.
  testing::internal::CaptureStderr();
  model->transcribe(clip(1.0));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" first_t3=array(["), std::string::npos) << err;

  // A value that is not exactly an integer leaves tracing off.
  auto quiet = load({{"PARAKEET_DEBUG_STEPS", " 3"}});
  testing::internal::CaptureStderr();
  quiet->transcribe(clip(0.1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ModelFolder, HandlerRepliesAndBoundsTheAudio) {
  using lumbrac::Lumbrac;
  writeModel();
  // The model is static and outlives a test, so it is cleared here to get the "not ready" answer
  // whatever ran before.
  Lumbrac::model.reset();
  ostrel::HTTPRequest request;
  request.body = {1, 2, 3, 4};
  try {
    Lumbrac::transcribeHandler(request);
    // Reached when the handler returns normally; without it a missing exception would go
    // unnoticed.
    ADD_FAILURE() << "no model: expected 503";
  } catch (const ostrel::HTTPHandlerError& e) {
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.message, "not ready");
  }

  Lumbrac::model = load();
  Lumbrac::runtimeMode = "mode_x";
  Lumbrac::isReady = true;
  EXPECT_EQ(Lumbrac::statusObject(),
            (json{{"model", "parakeet-tdt-0.6b-v3"}, {"ready", true}, {"runtime_mode", "mode_x"}}));

  // 1 to 3 bytes: no samples, still transcribed; 6 bytes: one sample.
  for (size_t size : {1u, 3u, 6u}) {
    request.body.assign(size, 0);
    json reply = Lumbrac::transcribeHandler(request);
    // Exactly the three fields checked below, so an added field has to be reflected here.
    EXPECT_EQ(reply.size(), 3u) << reply;
    EXPECT_EQ(reply["text"], lumbrac::kDemoTranscript);
    EXPECT_EQ(reply["runtime_mode"], "mode_x");
    EXPECT_TRUE(reply["total_time_ms"].is_number_integer());
  }

  // Longer than 20 minutes: 413 without waiting for the model lock.
  request.body.assign(static_cast<size_t>(lumbrac::maxAudioSamples(16000) + 1) * 4, 0);
  // The 3 extra bytes are an incomplete trailing sample: 76,800,003 / 4 is still 19,200,000, so
  // such a body is within the audio limit.
  EXPECT_EQ(lumbrac::maxRequestBodyBytes(16000), 19200000u * 4u + 3u);
  {
    std::lock_guard<std::mutex> busy(Lumbrac::modelLock);
    // The handler runs on another thread because this one holds the mutex, and locking a
    // std::mutex twice from one thread is undefined.
    auto answer = std::async(std::launch::async, [&] {
      try {
        Lumbrac::transcribeHandler(request);
      } catch (const ostrel::HTTPHandlerError& e) {
        return std::make_pair(e.status, e.message);
      }
      return std::make_pair(200, std::string());
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waited for the model lock";
    auto [status, message] = answer.get();
    EXPECT_EQ(status, 413);
    EXPECT_NE(message.find("more than the limit of 20 minutes"), std::string::npos) << message;
  }
  // Releases the static model so that it does not stay loaded for later tests.
  Lumbrac::model.reset();
}

// The checkpoint is copied at load: cutting or overwriting the file under a
// loaded model changes nothing it transcribes.
TEST_F(ModelFolder, TranscribesAfterItsCheckpointIsTruncatedOrOverwritten) {
  writeModel();
  auto model = load();
  const std::string file = (dir / "model.safetensors").string();
  // Eight bytes leave just the header length of the safetensors format and cut off the tensor
  // data. MLX loads such files lazily, so weights not yet read would be lost here.
  std::filesystem::resize_file(file, 8);
  EXPECT_EQ(model->transcribe(clip(0.2)).text, lumbrac::kDemoTranscript);
  // Truncating rewrites the same file in place instead of replacing it, so a handle still open on
  // it would see the new bytes.
  std::ofstream(file, std::ios::trunc) << std::string(4096, 'x');
  EXPECT_EQ(model->transcribe(clip(0.3)).text, lumbrac::kDemoTranscript);
}
