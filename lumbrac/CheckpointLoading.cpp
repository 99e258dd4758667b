/*
 * Turns a model folder into a ready model. The config is decoded and validated first, then the
 * model is built at full precision, layers with scales in the checkpoint are swapped for quantized
 * ones, and only then are the parameters applied and verified. The public entry point wraps this
 * sequence and turns file, checkpoint and memory failures into ModelLoadError.
 */
#include "lumbrac/CheckpointLoading.h"

#include <filesystem>
#include <limits>

#include <mlx/mlx.h>

#include "OstrelCore/ModelFiles.h"
#include "lumbrac/KeyMapping.h"
#include "nn/Checkpoint.h"
#include "nn/QuantizationPlan.h"

namespace lumbrac {

namespace fs = std::filesystem;
namespace mx = mlx::core;
namespace nn = ostrel::nn;

namespace {

std::shared_ptr<ParakeetTDT> load(const fs::path& dir, const ostrel::Environment& environment) {
  const std::string bytes = ostrel::readRegularFile(dir / "config.json");
  ParakeetConfig config = ParakeetConfig::decode(bytes);
  // Refuse a model that cannot run now, not at the warm-up or a request.
  config.validate();

  // A missing checkpoint is named as such rather than as the first
  // parameter it leaves unset.
  const fs::path weights = dir / "model.safetensors";
  ostrel::requireRegularFile(weights);

  auto model = std::make_shared<ParakeetTDT>(config, environment);
  // Keys are renamed before anything looks at them, so the scale paths collected below are already
  // in the mapped naming that quantizeModules matches against the model.
  nn::MappedCheckpoint checkpoint = nn::renameCheckpoint(nn::loadSafetensors(weights), mapKey);

  QuantConfig quant = QuantConfig::decode(bytes);
  if (quant.quantization) {
    std::set<std::string> scaleKeys = nn::scaleModulePaths(checkpoint.parameters);
    const auto& q = *quant.quantization;
    // The config alone quantizes nothing: without scales in the checkpoint the layers stay as
    // built, and bits and group_size are not checked.
    if (!scaleKeys.empty()) {
      // Checked before the narrowing casts below: a group_size of 4294967360 (2^32 + 64) is
      // refused here rather than cut down to 64.
      if (q.bits < 1 || q.bits > 32 || q.group_size < 1 || q.group_size > std::numeric_limits<int>::max()) {
        throw ModelLoadError("Unsupported quantization: bits " + std::to_string(q.bits) + ", group_size " +
                             std::to_string(q.group_size));
      }
      quantizeModules(*model, scaleKeys, static_cast<int>(q.bits), static_cast<int>(q.group_size),
                      q.effectiveMode());
    }
  }

  nn::applyCheckpoint(*model, checkpoint, nn::Verify::all);
  nn::finishLoading(*model);
  return model;
}

}  // namespace

size_t quantizeModules(nn::Module& model, const std::set<std::string>& scaleKeys, int bits, int groupSize,
                       const std::string& mode) {
  return nn::quantizeByPlan(model, nn::uniformQuantizationPlan(scaleKeys, nn::QuantizationSpec{groupSize, bits, mode}));
}

std::shared_ptr<ParakeetTDT> loadParakeetModel(const std::string& path, const ostrel::Environment& environment) {
  try {
    return load(fs::path(path), environment);
  } catch (const nn::CheckpointError& e) {
    throw ModelLoadError(e.what());
  } catch (const ostrel::ModelFileError& e) {
    throw ModelLoadError(e.what());
  } catch (const ModelLoadError&) {
    // Must precede the std::exception handler, which would otherwise catch this type too and test
    // it as an allocation failure.
    throw;
  } catch (const std::exception& e) {
    if (nn::isAllocationFailure(e)) {
      throw ModelLoadError("Not enough memory to load the model from " + path + ": " + e.what());
    }
    // A bare rethrow keeps the exception's own type, so callers can still catch the config errors
    // separately.
    throw;
  }
}

}  // namespace lumbrac
