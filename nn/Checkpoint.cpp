/*
 * Takes safetensors files to parameters set in a model. Files are listed in a fixed order and
 * merged into one map, whose entries are then renamed to model keys while the original names are
 * kept for error messages. Applying first checks the element types of quantized layers, then
 * updates the model; finishLoading comes last, since it evaluates the parameters the model holds
 * at that point.
 */
#include "nn/Checkpoint.h"

#include <algorithm>
#include <new>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include <mlx/mlx.h>

#include "OstrelCore/ModelFiles.h"
#include "nn/Quantized.h"

namespace ostrel::nn {

namespace fs = std::filesystem;
namespace mx = mlx::core;

std::vector<fs::path> listCheckpointFiles(const fs::path& directory,
                                          const std::function<bool(const std::string&)>& select) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) throw CheckpointError("Cannot list " + directory.string() + ": " + ec.message());
  // The error_code overload of increment reports a failure through ec and leaves the iterator at
  // the end. The loop then stops without reaching the check in its body, so ec is tested once more
  // after it; otherwise a partial listing would pass as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw CheckpointError("Cannot list " + directory.string() + ": " + ec.message());
    if (select(it->path().filename().string())) files.push_back(it->path());
  }
  if (ec) throw CheckpointError("Cannot list " + directory.string() + ": " + ec.message());
  // Directory order is unspecified. Sorting makes the merge repeatable, because there a later file
  // overrides an earlier one.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

TensorMap loadSafetensors(const fs::path& file) {
  // Opening a FIFO would block start-up; a device would read without end.
  ostrel::requireRegularFile(file);
  return mx::load_safetensors(file.string(), mx::Device(mx::Device::cpu)).first;
}

TensorMap loadSafetensors(const std::vector<fs::path>& files, const std::function<void(const fs::path&)>& beforeEach) {
  TensorMap all;
  for (const auto& file : files) {
    if (beforeEach) beforeEach(file);
    for (auto& [key, value] : loadSafetensors(file)) all.insert_or_assign(key, std::move(value));
  }
  return all;
}

// For an unknown key the result refers to the argument itself, so it must not outlive the string
// passed in.
const std::string& MappedCheckpoint::checkpointKey(const std::string& modelKey) const {
  auto it = checkpointKeys.find(modelKey);
  return it == checkpointKeys.end() ? modelKey : it->second;
}

MappedCheckpoint mapCheckpoint(const TensorMap& tensors, const TensorMapping& mapping) {
  MappedCheckpoint out;
  // The input map is unordered; collecting in a std::map gives the parameters their order by model
  // key.
  std::map<std::string, array> byKey;
  for (const auto& [key, value] : tensors) {
    std::optional<MappedTensor> mapped = mapping(key, value);
    if (!mapped) continue;
    // A failed emplace leaves the first entry in place, so it->second is the earlier checkpoint
    // key. Taking min and max makes the message for a pair the same whichever of the two came
    // first.
    auto [it, fresh] = out.checkpointKeys.emplace(mapped->key, key);
    if (!fresh) {
      const std::string& a = std::min(it->second, key);
      const std::string& b = std::max(it->second, key);
      throw CheckpointError("Checkpoint keys '" + a + "' and '" + b + "' both map to the model key '" + mapped->key +
                            "'");
    }
    byKey.emplace(mapped->key, std::move(mapped->value));
  }
  out.parameters.reserve(byKey.size());
  for (auto& [key, value] : byKey) out.parameters.emplace_back(key, std::move(value));
  return out;
}

MappedCheckpoint renameCheckpoint(const TensorMap& tensors, const KeyMapping& rename) {
  return mapCheckpoint(tensors, [&](const std::string& key, const array& value) -> std::optional<MappedTensor> {
    std::optional<std::string> target = rename(key);
    if (!target) return std::nullopt;
    return MappedTensor{std::move(*target), value};
  });
}

KeyMapping keepPrefix(const std::string& prefix) {
  // The prefix is captured by value because the returned function outlives this call. With prefix
  // "encoder." the key "encoder.weight" becomes "weight", and "joint.weight" is dropped.
  return [prefix](const std::string& key) -> std::optional<std::string> {
    if (!key.starts_with(prefix)) return std::nullopt;
    return key.substr(prefix.size());
  };
}

std::optional<QuantizedTypeMismatch> quantizedElementTypeMismatch(
    const Module& layer, const std::function<const array*(const std::string& name)>& given,
    const std::function<std::string(const std::string& name)>& keyOf) {
  // Held in a local for the whole function, because the lookup below returns pointers into it.
  const FlatParameters own = layer.parameters();
  // A tensor about to be set wins over the one the layer holds, so the check sees the mix that
  // would result from the update. A name found in neither place gives null, and its check is
  // skipped.
  auto tensor = [&](const std::string& name) -> const array* {
    if (const array* value = given(name)) return value;
    for (const auto& [key, value] : own) {
      if (key == name) return &value;
    }
    return nullptr;
  };
  auto refuse = [&](const std::string& name, const array& value, const std::string& need) {
    std::ostringstream out;
    out << "Checkpoint tensor '" << keyOf(name) << "' is " << value.dtype() << " but " << need;
    return QuantizedTypeMismatch{name, out.str()};
  };
  const array* weight = tensor("weight");
  if (weight && weight->dtype() != mx::uint32) return refuse("weight", *weight, "packed quantized weights must be uint32");
  const array* scales = tensor("scales");
  const auto* quantized = dynamic_cast<const Quantized*>(&layer);
  if (quantized && quantized->mode() == "mxfp4") {
    if (scales && scales->dtype() != mx::uint8) return refuse("scales", *scales, "mxfp4 scales must be uint8");
    // The mxfp4 case ends here, so biases are not looked at in that mode.
    return std::nullopt;
  }
  if (scales && scales->dtype() != mx::float32 && scales->dtype() != mx::float16 && scales->dtype() != mx::bfloat16) {
    return refuse("scales", *scales, "quantization scales must be float32, float16 or bfloat16");
  }
  const array* biases = tensor("biases");
  // Scales and biases are compared as a pair: float16 scales with float32 biases are refused, even
  // though only one of them may come from the checkpoint.
  if (biases && scales && biases->dtype() != scales->dtype()) {
    std::ostringstream need;
    need << "quantization biases must have the scales' type " << scales->dtype();
    return refuse("biases", *biases, need.str());
  }
  return std::nullopt;
}

namespace {

// The quantized layers' tensors as the checkpoint would leave them.
void checkQuantizedElementTypes(Module& model, const MappedCheckpoint& checkpoint) {
  NamedModules layers = model.leafModules();
  // A model that is itself a quantized layer is listed under an empty path; the null pointer
  // stands for the model, and its keys then carry no prefix.
  if (isQuantized(model)) layers.emplace_back("", nullptr);
  // The pointers refer into checkpoint.parameters, which stays unchanged during the check.
  std::unordered_map<std::string, const array*> given;
  for (const auto& [key, value] : checkpoint.parameters) given.emplace(key, &value);
  for (const auto& [path, leaf] : layers) {
    const Module& layer = leaf ? *leaf : model;
    if (!isQuantized(layer)) continue;
    const std::string prefix = path.empty() ? "" : path + ".";
    auto stored = [&](const std::string& name) -> const array* {
      auto it = given.find(prefix + name);
      return it == given.end() ? nullptr : it->second;
    };
    // The deduced return type is a plain std::string, so the key is copied before the temporary
    // prefix + name, to which the reference may point, is destroyed.
    auto keyOf = [&](const std::string& name) { return checkpoint.checkpointKey(prefix + name); };
    if (auto mismatch = quantizedElementTypeMismatch(layer, stored, keyOf)) throw CheckpointError(mismatch->message);
  }
}

}  // namespace

void applyCheckpoint(Module& model, const MappedCheckpoint& checkpoint, Verify verify) {
  // Runs before the update, so a wrong element type throws while the model still has its old
  // parameters.
  checkQuantizedElementTypes(model, checkpoint);
  try {
    model.update(checkpoint.parameters, verify);
  } catch (const UpdateError& e) {
    const std::string& source = checkpoint.checkpointKey(e.key());
    // The checkpoint key is added only when renaming changed it; otherwise the message would name
    // the same key twice.
    if (source != e.key()) {
      throw CheckpointError(std::string(e.what()) + " (checkpoint key '" + source + "')");
    }
    throw CheckpointError(e.what());
  }
}

void finishLoading(Module& model, bool evaluateParameters) {
  // Training is switched off even when evaluation is not asked for.
  model.train(false);
  if (!evaluateParameters) return;
  std::vector<array> all;
  for (auto& [key, value] : model.parameters()) all.push_back(value);
  // Loaded tensors are lazy; one eval over the whole list forces the pending reads and any work
  // queued on them.
  mx::eval(all);
}

bool isAllocationFailure(const std::exception& e) {
  // The type test covers std::bad_alloc; the text test covers allocation errors thrown as another
  // exception type, recognised only by a message that begins with "[malloc]".
  return dynamic_cast<const std::bad_alloc*>(&e) != nullptr || std::string_view(e.what()).starts_with("[malloc]");
}

}  // namespace ostrel::nn
