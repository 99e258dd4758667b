#pragma once

// The module layer: modules, layers, activations and quantization.
#include "nn/Activations.h"
#include "nn/Conv.h"
#include "nn/Embedding.h"
#include "nn/LSTM.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Norm.h"
#include "nn/Quantized.h"
