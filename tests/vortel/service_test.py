#!/usr/bin/env python3
"""The real vortel binary on crafted model folders of the 0.6B 4-bit shapes,
driven by real clients (http.client, curl, raw sockets):
service_test.py VORTEL DEMO_MODEL_TOOL."""
import functools
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import service_client as client  # noqa: E402
from service_client import check, check_match, failures, pcm, stop  # noqa: E402

VORTEL, DEMO_TOOL = sys.argv[1], sys.argv[2]
TRANSCRIPT = "hello from vortel"
IDS = "11528 6364 151690 14990 504 45000 151645"
USAGE = ("Usage: vortel --model <repo-id-or-dir> [--host 127.0.0.1] [--port 8130] "
         "[--runtime-mode qwen3_asr_4bit_mlx] [--describe-only]")


def environment(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORTEL_") and k != "QWEN3_CACHE_DIR"}
    env["HOME"] = HOME
    # Worker threads sleep instead of spinning while they wait, so that a
    # machine shared with other builds does not stall the run.
    env.setdefault("OMP_WAIT_POLICY", "passive")
    env.update(extra or {})
    return env


def run(args, env_extra=None):
    """Runs vortel to its exit: (status, stdout, stderr)."""
    return client.run_to_end([VORTEL, *args], environment(env_extra), timeout=120)


def start(folder, env_extra=None):
    """Starts vortel on a free port; returns (process, stdout lines, port)."""
    return client.start([VORTEL, "--model", folder, "--port", "0"], environment(env_extra),
                        r"\[vortel\] Ready on 127\.0\.0\.1:(\d+)")


# vortel's requests and replies get longer than the shared timeouts.
request = functools.partial(client.request, timeout=120)
transcribe = functools.partial(client.transcribe, timeout=120)
raw = functools.partial(client.raw, timeout=120)


def progress_lines(by_id=False):
    base, steps = (["[vortel] Resolving local model... (0%)"], (10, 15, 22)) if by_id else ([], (0, 5, 12))
    return base + [
        f"[vortel] Loading tokenizer... ({steps[0]}%)",
        "Loaded tokenizer with 8 tokens, 0 merges",
        f"[vortel] Loading audio encoder weights... ({steps[1]}%)",
        "Found 1 safetensor files",
        "Loading: model.safetensors",
        "Loaded 12 weight tensors from files",
        "Found 0 audio_tower weights",
        "Applied weights to audio encoder (18 layers)",
        f"[vortel] Loading text decoder weights... ({steps[2]}%)",
        "Found 12 text decoder weights",
        "Applied weights to text decoder (28 layers)",
        "[vortel] Ready (100%)",
    ]


def start_up_failures(text, plain):
    status, out, err = run([])
    check("no --model status", status, 2)
    check("no --model stderr", err, USAGE + "\n")
    check("no --model stdout", out, "")

    empty = os.path.join(WORK, "Qwen3-ASR-0.6B-empty-4bit")
    os.mkdir(empty)
    bad_vocab = os.path.join(WORK, "Qwen3-ASR-0.6B-badvocab-4bit")
    os.mkdir(bad_vocab)
    os.symlink(os.path.join(plain, "model.safetensors"), os.path.join(bad_vocab, "model.safetensors"))
    with open(os.path.join(bad_vocab, "vocab.json"), "w") as f:
        f.write('{"a": 1.5}')
    wrong_size = os.path.join(WORK, "Qwen3-ASR-1.7B-crafted")
    os.mkdir(wrong_size)
    os.symlink(os.path.join(plain, "model.safetensors"), os.path.join(wrong_size, "model.safetensors"))
    cases = [
        (empty, "No safetensors files found in: " + empty),
        (bad_vocab, "Invalid tokenizer format: Expected {token: id} dictionary"),
        ("nobody/none", "Model nobody/none was not found locally. Download it first or point --model to a "
                        "local directory."),
        ("no-such-folder", "Expected a local directory or Hugging Face repo id, got: no-such-folder"),
        (wrong_size, "Checkpoint tensor 'model.embed_tokens.weight' is [151936, 128] uint32 but the model "
                     "expects [151936, 512] uint32 (the name \"Qwen3-ASR-1.7B-crafted\" selects the 1.7B model "
                     "with 8-bit weights)"),
    ]
    for model, message in cases:
        status, out, err = run(["--model", model])
        check(f"{model} status", status, 1)
        check(f"{model} error line", err.splitlines()[-1:], ["[vortel] " + message])
        check(f"{model} no ready line", "Ready on" in out, False)
    # A file where a folder belongs fails in the loader.
    status, out, err = run(["--model", os.path.join(text, "clip.f32")])
    check("file as model status", status, 1)
    check_match("file as model line", r"\[vortel\] .*clip\.f32.*", err.splitlines()[-1] if err else "")


def describe_only(text):
    status, out, err = run(["--model", text, "--describe-only"], {"QWEN3_CACHE_DIR": "  spaced  "})
    check("describe-only status", status, 0)
    lines = out.splitlines()
    check("describe-only progress", lines[:12], progress_lines())
    document = "\n".join(lines[12:])
    check("describe-only ends with one line break", out.endswith("}\n") and not out.endswith("\n\n"), True)
    status_object = json.loads(document)
    check("describe-only keys sorted", list(status_object), sorted(status_object))
    check("describe-only pretty", document.startswith('{\n  "cache_root": "  spaced  ",\n'), True)
    check("describe-only no warm-up", "warmup_time_ms" in status_object, False)
    check("describe-only model spec", status_object.get("model_spec"), text)
    check("describe-only no ready line", "Ready on" in out, False)

    # A repository id found in the custom cache; the slash in a path is "\/".
    cache = os.path.join(WORK, "cache")
    models = os.path.join(cache, "qwen3-speech", "models", "someone")
    os.makedirs(models)
    os.symlink(text, os.path.join(models, "Qwen3-ASR-0.6B-cached-4bit"))
    status, out, err = run(["--model", "someone/Qwen3-ASR-0.6B-cached-4bit", "--describe-only"],
                           {"QWEN3_CACHE_DIR": cache})
    check("by id status", (status, err), (0, ""))
    check("by id progress", out.splitlines()[:13], progress_lines(by_id=True))
    check("by id slash escaped", '"model_spec": "someone\\/Qwen3-ASR-0.6B-cached-4bit"' in out, True)

    # A model path that is not UTF-8 is written with U+FFFD, as replies are.
    odd = os.path.join(os.fsencode(WORK), b"Qwen3-ASR-0.6B-\xff-4bit")
    os.symlink(os.fsencode(text), odd)
    proc = subprocess.run([os.fsencode(VORTEL), b"--model", odd, b"--describe-only"], capture_output=True,
                          env=environment(), timeout=120)
    check("odd path status", proc.returncode, 0)
    check("odd path replaced", b'-\xef\xbf\xbd-4bit"' in proc.stdout, True)


def serve_with_switches(text, clip):
    env = {"VORTEL_PROFILE": "1", "VORTEL_PREWARM": "on", "VORTEL_DENSE_LM_HEAD": "yes",
           "QWEN3_CACHE_DIR": "  spaced  "}
    proc, lines, port = start(text, env)
    try:
        check("switches port", port is not None, True)
        if port is None:
            return
        check("switches progress", lines[:12], progress_lines())
        check_match("dense head line", r"\[vortel\] Dense LM head prepared in \d+ms", lines[12])
        check_match("warm-up line", r"\[vortel\] Model prewarmed in \d+\.\ds", lines[13])
        check("ready line is last", len(lines), 15)

        check("health", request(port, "GET", "/health"), (200, b'{"status":"ok"}'))
        check("ready", request(port, "GET", "/ready"), (200, b'{"ready":true}'))
        status, data = request(port, "GET", "/status")
        check("status code", status, 200)
        s = json.loads(data)
        check("status keys", sorted(s), sorted([
            "status", "runtime_kind", "runtime_mode", "runtime_phase", "ready", "low_latency_ready", "model_spec",
            "cache_root", "sample_rate", "load_time_ms", "dense_lm_head", "message", "dense_lm_head_prepare_ms",
            "warmup_time_ms"]))
        check("status fixed values",
              [s.get(k) for k in ("status", "runtime_kind", "runtime_mode", "runtime_phase", "ready",
                                  "low_latency_ready", "cache_root", "sample_rate", "dense_lm_head")],
              ["ok", "vortel", "qwen3_asr_4bit_mlx", "ready", True, True, "  spaced  ", 16000, True])
        for key in ("load_time_ms", "dense_lm_head_prepare_ms", "warmup_time_ms"):
            check(f"{key} whole", isinstance(s.get(key), float) and s[key] == math.floor(s[key]), True)
        check("status model spec escaped", b'"model_spec":"' + text.replace("/", "\\/").encode() in data, True)

        # The whole clip with curl; a token limit that is not a number means 256.
        clip_file = os.path.join(WORK, "clip.f32")
        with open(clip_file, "wb") as f:
            f.write(clip)
        out = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-H", "x-max-tokens: abc", "--data-binary",
                              "@" + clip_file, f"http://127.0.0.1:{port}/transcribe"],
                             capture_output=True, text=True, timeout=120)
        body, _, code = out.stdout.rpartition("\n")
        check("curl status", code, "200")
        reply = json.loads(body)
        check("reply keys", sorted(reply), ["audio_seconds", "language_hint", "profile", "text", "token_ids",
                                            "total_time_ms"])
        check("reply values", [reply.get(k) for k in ("text", "token_ids", "audio_seconds", "language_hint")],
              [TRANSCRIPT, [], 1.0, "English"])
        check("total_time_ms is a real", isinstance(reply.get("total_time_ms"), float), True)
        profile = reply.get("profile", {})
        check("profile counts", [profile.get(k) for k in ("audio_samples", "mel_frames", "encoder_frames",
                                                          "decode_steps", "emitted_tokens")],
              [16000, 100, 13, 7, 7])
        check("profile times are integers",
              all(isinstance(profile.get(k), int) for k in ("mel_ms", "encoder_ms", "decode_ms", "total_ms")), True)

        # One token is enough where the text is not the point: the chain's
        # first id spells "language".
        short = pcm([0.1] * 1600)
        for value, hint, samples in [(" EN ", "English", 24000), ("Auto", "", 1600), ("xx", "xx", 1600)]:
            status, reply = transcribe(port, pcm([0.1] * samples), {"x-language": value, "x-max-tokens": "1"})
            check(f"{value!r} language", (status, reply.get("language_hint"), reply.get("text")),
                  (200, hint, "language"))
            check(f"{samples} samples", reply.get("audio_seconds"), samples / 16000)
            check(f"{value!r} one step", reply.get("profile", {}).get("decode_steps"), 1)
        status, reply = transcribe(port, short, {"x-max-tokens": "+2"})
        check("x-max-tokens +2", (status, reply.get("text"), reply.get("profile", {}).get("decode_steps")),
              (200, "language English", 2))

        limits(port)
        concurrency(port, short)
    finally:
        stop(proc)


def limits(port):
    max_tokens_error = b'{"error":"x-max-tokens must be between 1 and 4096"}'
    for value in ("0", "-3", "4097", "99999999999999999999"):
        check(f"x-max-tokens {value}", request(port, "POST", "/transcribe", pcm([0.1] * 1600),
                                               {"x-max-tokens": value}), (400, max_tokens_error))
    check("partial sample", request(port, "POST", "/transcribe", b"\x00" * 6),
          (400, b'{"error":"expected little-endian float32 PCM bytes"}'))
    check("159 samples", request(port, "POST", "/transcribe", pcm([0.1] * 159)),
          (400, b'{"error":"audio too short: 159 samples; at least 160 (10 ms at 16000 Hz) are needed"}'))
    for bad in (float("nan"), float("inf")):
        check(f"{bad} sample", request(port, "POST", "/transcribe", pcm([0.1] * 800 + [bad] + [0.1] * 799)),
              (400, b'{"error":"audio contains non-finite samples"}'))
    check("long language", request(port, "POST", "/transcribe", pcm([0.1] * 1600), {"x-language": "x" * 65}),
          (400, b'{"error":"x-language must be at most 64 bytes"}'))
    reply = raw(port, b"POST /transcribe HTTP/1.1\r\nx-language: \xff\xfe\r\nContent-Length: 640\r\n\r\n" +
                pcm([0.1] * 160))
    # The endpoint itself refuses a header block that is not UTF-8.
    check("non-UTF-8 language", reply.split(b"\r\n")[0], b"HTTP/1.1 400 Bad Request")
    # Twenty minutes and one sample: refused before the body is sent.
    too_long = (20 * 60 * 16000 + 1) * 4
    reply = raw(port, f"POST /transcribe HTTP/1.1\r\nContent-Length: {too_long}\r\n\r\n".encode())
    check("too long", reply.split(b"\r\n")[0][:12], b"HTTP/1.1 413")


def concurrency(port, short):
    """Requests at once are all answered, one model call at a time, and /health
    answers alongside. (That a status answers while the model is held is shown
    in process, where the test can hold the model lock itself.)"""
    replies = []
    one = {"x-max-tokens": "1"}
    started = time.monotonic()
    workers = [threading.Thread(target=lambda: replies.append(transcribe(port, short, one))) for _ in range(2)]
    for w in workers:
        w.start()
    health = request(port, "GET", "/health")
    for w in workers:
        w.join()
    done = time.monotonic()
    check("concurrent replies", sorted((s, r.get("text")) for s, r in replies), [(200, "language")] * 2)
    check("health alongside", health, (200, b'{"status":"ok"}'))
    # One at a time: the model calls add up to no more than the wall time.
    model_ms = sum(r.get("total_time_ms", 0) for _, r in replies)
    check("transcriptions did not overlap", model_ms <= (done - started) * 1000, True)


def serve_defaults(plain):
    proc, lines, port = start(plain)
    try:
        check("defaults port", port is not None, True)
        if port is None:
            return
        check("defaults lines", len(lines), 12)
        status, data = request(port, "GET", "/status")
        s = json.loads(data)
        check("defaults status", [s.get(k) for k in ("dense_lm_head", "cache_root")], [False, ""])
        check("defaults optional keys", [k in s for k in ("dense_lm_head_prepare_ms", "warmup_time_ms")],
              [False, False])
        status, reply = transcribe(port, pcm([0.1] * 1600), {"x-language": "fr", "x-max-tokens": ""})
        check("decimal reply", (status, reply.get("text"), reply.get("language_hint")), (200, IDS, "French"))
        check("no profile", "profile" in reply, False)
    finally:
        stop(proc)


def main():
    text = os.path.join(WORK, "Qwen3-ASR-0.6B-svc-4bit")
    plain = os.path.join(WORK, "Qwen3-ASR-0.6B-plain-4bit")
    subprocess.run([DEMO_TOOL, text], check=True)
    subprocess.run([DEMO_TOOL, plain, "--no-tokenizer"], check=True)
    with open(os.path.join(text, "clip.f32"), "rb") as f:
        clip = f.read()
    for step in (lambda: start_up_failures(text, plain), lambda: describe_only(text),
                 lambda: serve_with_switches(text, clip), lambda: serve_defaults(plain)):
        t = time.monotonic()
        step()
        if os.environ.get("VORTEL_TEST_TIMES"):
            print(f"{time.monotonic() - t:.1f}s")


WORK = tempfile.mkdtemp(prefix="vortel_service_")
HOME = os.path.join(WORK, "home")
os.mkdir(HOME)
try:
    main()
finally:
    shutil.rmtree(WORK, ignore_errors=True)
for failure in failures:
    print("FAIL", failure)
print("ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
