#!/usr/bin/env python3
"""The real saffrin binary on crafted demo model folders, driven by real
clients (http.client, curl, raw sockets): service_test.py SAFFRIN DEMO_MODEL_TOOL."""
import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import service_client as client  # noqa: E402
from service_client import check, failures, get, pcm, stop  # noqa: E402

SAFFRIN, DEMO_TOOL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
TRANSCRIPT = "hello from saffrin"
IDS = [25, 26, 27, 28]
USAGE = ("Usage: saffrin --model <dir-or-repo> [--host 127.0.0.1] [--port 8120] "
         "[--runtime-mode fp16_mlx] [--describe-only]")
# The status object's members in their documented order (--describe-only keeps it).
STATUS_ORDER = ["status", "runtime_kind", "runtime_mode", "runtime_phase", "ready", "low_latency_ready", "model_dir",
                "sample_rate", "supported_languages", "pointwise_linearized", "quantized_module_count",
                "inference_dtype", "message"]
STATUS_KEYS = set(STATUS_ORDER)
PROFILE_KEYS = {"audio_samples", "segment_count", "feature_ms", "encoder_ms", "decode_ms", "total_ms",
                "decode_steps", "emitted_tokens"}


def env_for(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SAFFRIN_")}
    env.setdefault("OMP_NUM_THREADS", "2")  # tiny models: more threads only wait on each other
    env.update(extra or {})
    return env


def demo(folder, *args):
    subprocess.run([DEMO_TOOL, folder, *args], check=True, stdout=subprocess.DEVNULL)
    return folder


def start(folder, extra_args=(), env_extra=None, binary=SAFFRIN, cwd=None):
    """Starts saffrin on a free port; returns (process, stdout lines, port)."""
    return client.start([binary, "--model", folder, "--port", "0", *extra_args], env_for(env_extra),
                        r"\[saffrin\] Ready on 127\.0\.0\.1:(\d+)", cwd=cwd)


def run_to_end(args, env_extra=None, cwd=None):
    return client.run_to_end([SAFFRIN, *args], env_for(env_extra), cwd=cwd)


def post(port, samples=None, headers=None, body=None):
    return client.transcribe(port, body if body is not None else pcm(samples), headers)


def tone(n):
    return [0.2 * math.sin(0.01 * i * (1 + i % 7)) for i in range(n)]


def main():
    work = tempfile.mkdtemp(prefix="saffrin_service_")
    try:
        run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(work):
    base = demo(os.path.join(work, "demo"), "--clip-seconds", "1")

    # ---- a running service: lines, routes, replies, headers ----
    proc, lines, port = start(base)
    check("start lines", lines, [f"[saffrin] model={base} runtime_mode=fp16_mlx", f"[saffrin] Ready on 127.0.0.1:{port}"])
    if port is None:
        failures.append(f"no ready line; stderr: {stop(proc)}")
        return
    check("health", get(port, "/health"), (200, b'{"status":"ok"}'))
    check("ready", get(port, "/ready"), (200, b'{"ready":true}'))
    status_code, raw_status = get(port, "/status")
    status = json.loads(raw_status)
    check("status keys", set(status), STATUS_KEYS)
    check("status model_dir", status["model_dir"], base)
    check("status values", [status["runtime_kind"], status["runtime_mode"], status["ready"], status["sample_rate"],
                            status["quantized_module_count"], status["inference_dtype"], status["pointwise_linearized"]],
          ["saffrin", "fp16_mlx", True, 16000, 0, "float32", False])
    check("status escapes slashes", b"\\/" in raw_status, True)

    # curl with the clip the tool wrote
    reply = json.loads(subprocess.run(["curl", "-s", "--data-binary", "@" + os.path.join(base, "clip.f32"),
                                       f"http://127.0.0.1:{port}/transcribe"], capture_output=True,
                                      check=True).stdout)
    check("curl reply keys", set(reply), {"text", "token_ids", "total_time_ms", "segment_count", "audio_seconds"})
    check("curl reply", (reply["text"], reply["token_ids"], reply["segment_count"], reply["audio_seconds"]),
          (TRANSCRIPT, IDS, 1, 1.0))
    check("total_time_ms is real", isinstance(reply["total_time_ms"], float), True)

    budget_cases = [({"x-max-tokens": "0"}, "", []), ({"x-max-tokens": "-3"}, "", []),
                    ({"x-max-tokens": "2"}, "hello from", IDS[:2]), ({"x-max-tokens": "+3"}, "hello from saf", IDS[:3]),
                    ({"x-max-tokens": "abc"}, TRANSCRIPT, IDS), ({"x-max-tokens": "99999999999999999999999"}, TRANSCRIPT, IDS),
                    ({"x-max-tokens": "-99999999999999999999999"}, TRANSCRIPT, IDS),
                    ({"x-max-tokens": "9223372036854775807"}, TRANSCRIPT, IDS), ({"x-max-tokens": "2.5"}, TRANSCRIPT, IDS)]
    for headers, text, ids in budget_cases:
        code, r = post(port, tone(4000), headers)
        check(f"budget {headers}", (code, r.get("text"), r.get("token_ids")), (200, text, ids))

    for language in ["xx", "EN"]:
        check(f"language {language}", post(port, tone(4000), {"x-language": language}),
              (500, {"error": f"Unsupported language '{language}' for Cohere Transcribe"}))
    check("language ja", post(port, tone(4000), {"x-language": "ja"})[1]["text"], TRANSCRIPT)
    check("odd body", post(port, body=b"\x00\x00\x00\x00\x00"), (400, {"error": "expected little-endian float32 PCM bytes"}))
    check("nan sample", post(port, [0.0, float("nan"), 0.0]), (400, {"error": "audio contains non-finite samples"}))
    check("inf sample", post(port, [float("inf")]), (400, {"error": "audio contains non-finite samples"}))
    check("empty body", post(port, body=b""), (400, {"error": "empty audio"}))
    check("no profile member", "profile" in post(port, tone(4000))[1], False)
    stderr = stop(proc)
    check("quiet stderr", stderr, "")

    # ---- punctuation and language change the prompt's last token ----
    punct = demo(os.path.join(work, "punct"), "--prompt-end", "punctuation")
    proc, lines, port = start(punct)
    for value, text in [(None, "Hello"), ("true", "Hello"), ("false", "hello"), ("FALSE", "hello"), ("no", "Hello"),
                        ("0", "Hello"), ("off", "Hello")]:
        headers = {} if value is None else {"x-punctuation": value}
        check(f"punctuation {value}", post(port, tone(4000), headers)[1].get("text"), text)
    stop(proc)
    lang = demo(os.path.join(work, "lang"), "--prompt-end", "language")
    proc, lines, port = start(lang)
    check("language en", post(port, tone(4000))[1].get("text"), "hello")
    check("language fr", post(port, tone(4000), {"x-language": "fr"})[1].get("text"), "bonjour")
    stop(proc)

    # ---- the position table caps a segment's tokens ----
    loop = demo(os.path.join(work, "loop"), "--loop", "--config-patch",
                '{"transf_decoder": {"config_dict": {"max_sequence_length": 13}}}')
    proc, lines, port = start(loop)
    code, r = post(port, tone(4000), {"x-max-tokens": "100"})
    check("table cap", (code, r.get("token_ids"), r.get("text")), (200, IDS + [25], "hello from saffrin hello"))
    check("table cap below budget", post(port, tone(4000), {"x-max-tokens": "3"})[1].get("token_ids"), IDS[:3])
    stop(proc)

    # ---- segment counts at the clip edges (1 s clips, 0.5 s overlap) and profiles ----
    short = demo(os.path.join(work, "short"), "--config-patch",
                 '{"max_audio_clip_s": 1.0, "overlap_chunk_second": 0.5, "min_energy_window_samples": 400}')
    proc, lines, port = start(short, env_extra={"SAFFRIN_PROFILE": "on", "SAFFRIN_ENCODER_PROFILE": "1"})
    for n, segments in [(1, 1), (159, 1), (8000, 1), (8001, 1), (16000, 1), (16001, 2), (40000, 3)]:
        code, r = post(port, tone(n))
        check(f"segments of {n}", (code, r.get("segment_count")), (200, segments))
        check(f"text of {n}", r.get("text"), " ".join([TRANSCRIPT] * segments))
        profile = r.get("profile", {})
        check(f"profile keys {n}", set(profile), PROFILE_KEYS)
        check(f"profile counts {n}", [profile.get(k) for k in ("audio_samples", "segment_count", "decode_steps",
                                                                 "emitted_tokens")],
              [n, segments, 5 * segments, 4 * segments])
        check(f"profile total {n}", profile.get("total_ms"), round(r["total_time_ms"]))
    stderr = stop(proc)
    lines = [l for l in stderr.splitlines() if l]
    stages = [l.split()[2] for l in lines if l.startswith("[saffrin] encoder_profile ")]
    per_segment = ["pre_encode", "pos_encoding"] + [f"layer0.{s}" for s in ("ff1", "attn", "conv", "ff2", "norm_out")]
    check("encoder profile stages", stages, per_segment * (1 + 1 + 1 + 1 + 1 + 2 + 3))
    check("encoder profile format", all(re.fullmatch(r"\[saffrin\] encoder_profile \S+ \d+\.\dms", l) for l in lines), True)

    # ---- quantized folders, element types ----
    for mode in ["affine", "mxfp4"]:
        folder = demo(os.path.join(work, mode), "--quantize", mode)
        proc, lines, port = start(folder, env_extra={"SAFFRIN_INFERENCE_DTYPE": "BF16"})
        status = json.loads(get(port, "/status")[1])
        check(f"{mode} status", (status["quantized_module_count"], status["inference_dtype"]), (25, "bfloat16"))
        check(f"{mode} reply", post(port, tone(8000))[1].get("text"), TRANSCRIPT)
        stop(proc)

    # ---- describe-only ----
    code, out, err = run_to_end(["--model", base, "--describe-only", "--runtime-mode", "x"],
                                env_extra={"SAFFRIN_INFERENCE_DTYPE": "half"})
    check("describe exit", code, 0)
    described = json.loads(out)
    check("describe members in order", list(described), STATUS_ORDER)
    check("describe is indented", out.startswith('{\n  "status": "ok",\n'), True)
    check("describe mode and dtype", (described["runtime_mode"], described["inference_dtype"]), ("x", "float32"))
    check("describe no ready line", "Ready on" in out, False)
    check("describe warning", err, "Unknown SAFFRIN_INFERENCE_DTYPE='half'; using float32\n")

    # ---- a relative --model is found beside the executable ----
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir)
    shutil.copy(SAFFRIN, os.path.join(bindir, "saffrin"))
    shutil.copytree(base, os.path.join(bindir, "model"))
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)
    proc, lines, port = start("model", binary="../bin/saffrin", cwd=elsewhere)
    if port is None:
        failures.append(f"relative start: {lines} {stop(proc)}")
    else:
        check("relative model_dir", json.loads(get(port, "/status")[1])["model_dir"].endswith("model"), True)
        check("relative reply", post(port, tone(4000))[1].get("text"), TRANSCRIPT)
        stop(proc)

    # ---- start-up failures: exit 1 with one "[saffrin] " line ----
    broken = os.path.join(work, "broken")
    shutil.copytree(base, broken)
    os.remove(os.path.join(broken, "tokenizer.model"))
    even = demo(os.path.join(work, "even"), "--config-patch", '{"encoder": {"conv_kernel_size": 8}}')
    nokey = os.path.join(work, "nokey")
    shutil.copytree(base, nokey)
    with open(os.path.join(nokey, "config.json")) as f:
        cfg = json.load(f)
    del cfg["encoder"]["xscaling"]
    with open(os.path.join(nokey, "config.json"), "w") as f:
        json.dump(cfg, f)
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    busy_port = str(busy.getsockname()[1])
    cases = [
        ([], "\\[saffrin\\] " + re.escape(USAGE)),
        (["--model", "nowhere"], re.escape("[saffrin] Unable to resolve Cohere model spec: nowhere")),
        (["--model", "owner/none"], re.escape("[saffrin] Unable to resolve Cohere model spec: owner/none "
                                              "(not found on disk and no local Hugging Face snapshot was available)")),
        (["--model", broken], re.escape("[saffrin] Required model file is missing: " + os.path.join(broken, "tokenizer.model"))),
        (["--model", even], re.escape("[saffrin] Invalid Cohere config: ") + ".*"),
        (["--model", nokey], "\\[saffrin\\] .*xscaling.*"),
        # An empty path is the program's folder, which holds no model.
        (["--model", ""], re.escape("[saffrin] Required model file is missing: "
                                    + os.path.join(os.path.dirname(os.path.abspath(SAFFRIN)), "config.json"))),
        (["--model", base, "--port", busy_port], "\\[saffrin\\] .+"),
    ]
    for args, pattern in cases:
        code, out, err = run_to_end(args, env_extra={"HOME": work})
        check(f"exit {args}", code, 1)
        err_lines = err.splitlines()
        if len(err_lines) != 1 or not re.fullmatch(pattern, err_lines[0]):
            failures.append(f"stderr of {args}: {err!r} does not match {pattern!r}")
        check(f"no ready line {args}", "Ready on" in out, False)
    busy.close()


if __name__ == "__main__":
    main()
    for f in failures:
        print("FAIL:", f)
    print(f"{client.check_count()} checks, {len(failures)} failure(s)")
    sys.exit(1 if failures else 0)
