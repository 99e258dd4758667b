#include "nn/Checkpoint.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <unordered_map>

#include <mlx/mlx.h>

#include "OstrelCore/ModelFiles.h"

namespace ostrel::nn {

namespace fs = std::filesystem;
namespace mx = mlx::core;

std::vector<fs::path> listCheckpointFiles(const fs::path& directory,
                                          const std::function<bool(const std::string&)>& select) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) throw CheckpointError("Cannot list " + directory.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw CheckpointError("Cannot list " + directory.string() + ": " + ec.message());
    if (select(it->path().filename().string())) files.push_back(it->path());
  }
  if (ec) throw CheckpointError("Cannot list " + directory.string() + ": " + ec.message());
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

const std::string& MappedCheckpoint::checkpointKey(const std::string& modelKey) const {
  auto it = checkpointKeys.find(modelKey);
  return it == checkpointKeys.end() ? modelKey : it->second;
}

MappedCheckpoint mapCheckpoint(const TensorMap& tensors, const TensorMapping& mapping) {
  MappedCheckpoint out;
  std::map<std::string, array> byKey;
  for (const auto& [key, value] : tensors) {
    std::optional<MappedTensor> mapped = mapping(key, value);
    if (!mapped) continue;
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
  return [prefix](const std::string& key) -> std::optional<std::string> {
    if (!key.starts_with(prefix)) return std::nullopt;
    return key.substr(prefix.size());
  };
}

void applyCheckpoint(Module& model, const MappedCheckpoint& checkpoint, Verify verify) {
  try {
    model.update(checkpoint.parameters, verify);
  } catch (const UpdateError& e) {
    const std::string& source = checkpoint.checkpointKey(e.key());
    if (source != e.key()) {
      throw CheckpointError(std::string(e.what()) + " (checkpoint key '" + source + "')");
    }
    throw CheckpointError(e.what());
  }
}

void finishLoading(Module& model, bool evaluateParameters) {
  model.train(false);
  if (!evaluateParameters) return;
  std::vector<array> all;
  for (auto& [key, value] : model.parameters()) all.push_back(value);
  mx::eval(all);
}

bool isAllocationFailure(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) != nullptr || std::string_view(e.what()).starts_with("[malloc]");
}

}  // namespace ostrel::nn
