#!/usr/bin/env node
// The lumbrac encoder as exported by torch_encoder_peer.py --export-onnx,
// timed on ONNX Runtime's CPU provider as a peer for lumbrac_bench.
//
//   node onnx_encoder_peer.js MODEL.onnx --threads N --reps R --frames T1,T2
//
// Prints one line per input length, as the PyTorch peer does:
//   peer frames=<feature frames> encoder_frames=<T'> encoder_ms=<median>
'use strict';

const ort = require('onnxruntime-node');

function parseArgs(argv) {
  const args = { model: null, threads: 0, reps: 3, frames: [1001, 6001] };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--threads') args.threads = parseInt(argv[++i], 10);
    else if (a === '--reps') args.reps = Math.max(1, parseInt(argv[++i], 10));
    else if (a === '--frames') args.frames = argv[++i].split(',').filter((s) => s).map((s) => parseInt(s, 10));
    else args.model = a;
  }
  if (!args.model) throw new Error('usage: onnx_encoder_peer.js MODEL.onnx [--threads N] [--reps R] [--frames T1,T2]');
  return args;
}

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const options = { executionProviders: ['cpu'], graphOptimizationLevel: 'all', interOpNumThreads: 1 };
  if (args.threads > 0) options.intraOpNumThreads = args.threads;
  const session = await ort.InferenceSession.create(args.model, options);
  console.log(`peer onnxruntime-node threads=${args.threads || 'default'} dtype=float32`);
  let seed = 1;
  const rand = () => {
    seed = (seed * 1664525 + 1013904223) >>> 0;
    return seed / 4294967296 - 0.5;
  };
  for (const frames of args.frames) {
    const data = new Float32Array(frames * 128);
    for (let i = 0; i < data.length; ++i) data[i] = rand();
    const feeds = { features: new ort.Tensor('float32', data, [1, frames, 128]) };
    let out = await session.run(feeds);  // per-length warm-up
    const times = [];
    for (let r = 0; r < args.reps; ++r) {
      const start = process.hrtime.bigint();
      out = await session.run(feeds);
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    const dims = out.encoded.dims;
    console.log(`peer frames=${frames} encoder_frames=${dims[1]} encoder_ms=${median(times).toFixed(3)}`);
  }
}

main().catch((e) => {
  console.error(`onnx peer failed: ${e.message}`);
  process.exit(1);
});
