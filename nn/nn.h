#pragma once

// The module layer: modules, layers, activations, quantization, checkpoint
// loading and the computations conformer encoders share.
#include "nn/Activations.h"
#include "nn/Checkpoint.h"
#include "nn/Conv.h"
#include "nn/Embedding.h"
#include "nn/GLU.h"
#include "nn/LSTM.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Norm.h"
#include "nn/QuantizationPlan.h"
#include "nn/Quantized.h"
#include "nn/RelativePositionAttention.h"
#include "nn/RelativePositionTable.h"
#include "nn/StridedSubsampling.h"
