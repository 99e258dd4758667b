#!/usr/bin/python3
"""The lumbrac conformer encoder written in PyTorch, timed on the CPU as a
peer for lumbrac_bench: the same shapes (parakeet-tdt-0.6b-v3), random
weights, no gradients, the given thread count.

Prints one line per input length:
    peer frames=<feature frames> encoder_frames=<T'> encoder_ms=<median>

With --export-onnx PATH it writes the same encoder (float32, the time axis
left free) as an ONNX model for the ONNX Runtime peer instead.
"""

import argparse
import math
import statistics
import sys
import time

import torch
import torch.nn as nn
import torch.nn.functional as F


class DwStridingSubsampling(nn.Module):
    def __init__(self, feat_in, d_model, channels, factor):
        super().__init__()
        stages = int(math.log2(factor))
        layers = [nn.Conv2d(1, channels, 3, 2, 1), nn.ReLU()]
        freq = (feat_in - 1) // 2 + 1
        for _ in range(stages - 1):
            layers += [
                nn.Conv2d(channels, channels, 3, 2, 1, groups=channels),
                nn.Conv2d(channels, channels, 1),
                nn.ReLU(),
            ]
            freq = (freq - 1) // 2 + 1
        self.conv = nn.Sequential(*layers)
        self.out = nn.Linear(channels * freq, d_model)

    def forward(self, x):  # [B, T, F]
        x = self.conv(x.unsqueeze(1))  # [B, C, T', F']
        b, c, t, f = x.shape
        return self.out(x.transpose(1, 2).reshape(b, t, c * f))


def relative_table(length, d_model, dtype):
    # Rows for positions length - 1 down to -(length - 1).
    pos = torch.arange(length - 1, -length, -1, dtype=torch.float32).unsqueeze(1)
    div = torch.exp(torch.arange(0, d_model, 2, dtype=torch.float32) * (-math.log(10000.0) / d_model))
    pe = torch.zeros(2 * length - 1, d_model)
    pe[:, 0::2] = torch.sin(pos * div)
    pe[:, 1::2] = torch.cos(pos * div)
    return pe.unsqueeze(0).to(dtype)


class RelPositionAttention(nn.Module):
    def __init__(self, heads, d_model):
        super().__init__()
        self.h = heads
        self.dk = d_model // heads
        self.q = nn.Linear(d_model, d_model)
        self.k = nn.Linear(d_model, d_model)
        self.v = nn.Linear(d_model, d_model)
        self.out = nn.Linear(d_model, d_model)
        self.pos = nn.Linear(d_model, d_model, bias=False)
        self.u = nn.Parameter(torch.randn(heads, self.dk) * 0.02)
        self.bv = nn.Parameter(torch.randn(heads, self.dk) * 0.02)

    def forward(self, x, pe):
        b, t, _ = x.shape
        q = self.q(x).view(b, t, self.h, self.dk)
        k = self.k(x).view(b, t, self.h, self.dk).transpose(1, 2)
        v = self.v(x).view(b, t, self.h, self.dk).transpose(1, 2)
        p = self.pos(pe).view(1, -1, self.h, self.dk).transpose(1, 2)  # [1, H, 2T-1, dk]
        qu = (q + self.u).transpose(1, 2)
        qv = (q + self.bv).transpose(1, 2)
        ac = torch.matmul(qu, k.transpose(-2, -1))
        bd = torch.matmul(qv, p.transpose(-2, -1))  # [B, H, T, 2T-1]
        # Shift so that score (i, j) reads the row of position i - j.
        bd = F.pad(bd, (1, 0)).view(b, self.h, -1, t)[:, :, 1:].view(b, self.h, t, -1)[..., :t]
        w = torch.softmax((ac + bd) / math.sqrt(self.dk), dim=-1)
        ctx = torch.matmul(w, v).transpose(1, 2).reshape(b, t, -1)
        return self.out(ctx)


class ConvModule(nn.Module):
    def __init__(self, d_model, kernel):
        super().__init__()
        self.pw1 = nn.Conv1d(d_model, 2 * d_model, 1)
        self.dw = nn.Conv1d(d_model, d_model, kernel, padding=(kernel - 1) // 2, groups=d_model)
        self.bn = nn.BatchNorm1d(d_model)
        self.pw2 = nn.Conv1d(d_model, d_model, 1)

    def forward(self, x):  # [B, T, D]
        x = F.glu(self.pw1(x.transpose(1, 2)), dim=1)
        x = F.silu(self.bn(self.dw(x)))
        return self.pw2(x).transpose(1, 2)


class FeedForward(nn.Module):
    def __init__(self, d_model, d_ff):
        super().__init__()
        self.l1 = nn.Linear(d_model, d_ff)
        self.l2 = nn.Linear(d_ff, d_model)

    def forward(self, x):
        return self.l2(F.silu(self.l1(x)))


class Block(nn.Module):
    def __init__(self, d_model, heads, ff, kernel):
        super().__init__()
        self.n1 = nn.LayerNorm(d_model)
        self.ff1 = FeedForward(d_model, d_model * ff)
        self.na = nn.LayerNorm(d_model)
        self.attn = RelPositionAttention(heads, d_model)
        self.nc = nn.LayerNorm(d_model)
        self.conv = ConvModule(d_model, kernel)
        self.n2 = nn.LayerNorm(d_model)
        self.ff2 = FeedForward(d_model, d_model * ff)
        self.no = nn.LayerNorm(d_model)

    def forward(self, x, pe):
        x = x + 0.5 * self.ff1(self.n1(x))
        y = self.na(x)
        x = x + self.attn(y, pe)
        x = x + self.conv(self.nc(x))
        x = x + 0.5 * self.ff2(self.n2(x))
        return self.no(x)


class Encoder(nn.Module):
    def __init__(self, feat_in=128, d_model=1024, heads=8, ff=4, kernel=9, channels=256, factor=8, layers=24):
        super().__init__()
        self.d_model = d_model
        self.pre = DwStridingSubsampling(feat_in, d_model, channels, factor)
        self.layers = nn.ModuleList([Block(d_model, heads, ff, kernel) for _ in range(layers)])

    def forward(self, features):
        x = self.pre(features)
        pe = relative_table(x.shape[1], self.d_model, x.dtype)
        for layer in self.layers:
            x = layer(x, pe)
        return x


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=torch.get_num_threads())
    ap.add_argument("--frames", default="1001,6001", help="feature frames per input, comma separated")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--layers", type=int, default=24)
    ap.add_argument("--dtype", default="float32", choices=["float32", "bfloat16"])
    ap.add_argument("--export-onnx", metavar="PATH", help="write the encoder as an ONNX model and stop")
    args = ap.parse_args()

    if args.export_onnx:
        torch.manual_seed(0)
        model = Encoder(layers=args.layers).eval()
        x = torch.randn(1, 1001, 128)
        with torch.no_grad():
            # Over 2 GB of weights: they go to a data file beside the model.
            torch.onnx.export(
                model,
                (x,),
                args.export_onnx,
                input_names=["features"],
                output_names=["encoded"],
                dynamic_axes={"features": {1: "frames"}, "encoded": {1: "encoder_frames"}},
                opset_version=17,
            )
        print(f"exported {args.export_onnx}", file=sys.stderr, flush=True)
        return 0

    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    dtype = getattr(torch, args.dtype)
    model = Encoder(layers=args.layers).eval().to(dtype)
    print(f"peer torch={torch.__version__} threads={torch.get_num_threads()} dtype={args.dtype}", flush=True)
    with torch.inference_mode():
        for frames in [int(f) for f in args.frames.split(",") if f]:
            x = torch.randn(1, frames, 128, dtype=dtype)
            model(x)  # per-length warm-up: the library plans per shape
            times = []
            for _ in range(args.reps):
                start = time.perf_counter()
                y = model(x)
                times.append(time.perf_counter() - start)
            print(
                f"peer frames={frames} encoder_frames={y.shape[1]} encoder_ms={statistics.median(times) * 1000:.3f}",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
