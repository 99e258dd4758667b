#!/usr/bin/env python3
"""The real lumbrac binary on a demo model folder, driven by real clients
(http.client, curl, raw sockets): service_test.py LUMBRAC DEMO_MODEL_TOOL."""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import service_client as client  # noqa: E402
from service_client import check, check_match, failures, pcm, raw, request, stop  # noqa: E402

LUMBRAC, DEMO_TOOL = sys.argv[1], sys.argv[2]
TRANSCRIPT = "hello from lumbrac"
USAGE = "Usage: lumbrac --model <dir> [--host 127.0.0.1] [--port 8140] [--runtime-mode parakeet_tdt_q4_mlx]"


def start(folder, extra_args=(), env_extra=None, binary=LUMBRAC, cwd=None):
    """Starts lumbrac on a free port; returns (process, stdout lines, port)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LUMBRAC_", "PARAKEET_"))}
    env.update(env_extra or {})
    return client.start([binary, "--model", folder, "--port", "0", *extra_args], env,
                        r"Listening on 127\.0\.0\.1:(\d+)", r"\s*ready=true\s*", cwd=cwd)


def raw_post(port, body, content_length=None):
    length = len(body) if content_length is None else content_length
    head = (f"POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\n").encode()
    reply = raw(port, head + body)
    status = int(reply.split(b" ", 2)[1])
    return status, reply.split(b"\r\n\r\n", 1)[1]


# ---- safetensors editing for the broken checkpoints ----

def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    n = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + n])
    header.pop("__metadata__", None)
    base = 8 + n
    return {k: (v["dtype"], v["shape"], data[base + v["data_offsets"][0]:base + v["data_offsets"][1]])
            for k, v in header.items()}


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for k, (dtype, shape, blob) in tensors.items():
        header[k] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    head = json.dumps(header).encode()
    head += b" " * (-len(head) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(head)) + head + b"".join(blobs))


def main():
    work = tempfile.mkdtemp(prefix="lumbrac_service_test_")
    try:
        demo = os.path.join(work, "demo")
        subprocess.run([DEMO_TOOL, demo, "--clip-seconds", "1"], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(demo, "clip.f32"), "rb") as f:
            clip = f.read()
        serve_defaults(demo, clip)
        serve_with_switches(demo, clip)
        startup_failures(work, demo)
        memory_cap(work, demo)
        kernel_library_folder(work, demo)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


def serve_defaults(demo, clip):
    proc, lines, port = start(demo)
    try:
        check("start-up line count", len(lines), 5)
        if len(lines) == 5:
            check("line 1", lines[0], f"Loading model from: {demo}")
            check_match("line 2", r"Model loaded in \d+\.\ds", lines[1])
            check_match("line 3", r"Model prewarmed in \d+\.\ds", lines[2])
            check_match("line 4", r"Listening on 127\.0\.0\.1:\d+", lines[3])
            check("line 5", lines[4], "ready=true")
        if port is None:
            failures.append(f"no port in {lines!r}")
            return

        check("status", request(port, "GET", "/status"),
              (200, b'{"model":"parakeet-tdt-0.6b-v3","ready":true,"runtime_mode":"parakeet_tdt_q4_mlx"}'))
        check("ready", request(port, "GET", "/ready"), (200, b'{"ready":true}'))
        check("health", request(port, "GET", "/health"), (200, b'{"status":"ok"}'))

        reply = rb'\{"runtime_mode":"parakeet_tdt_q4_mlx","text":"hello from lumbrac","total_time_ms":\d+\}'
        status, body = request(port, "POST", "/transcribe", clip)
        check("http.client status", status, 200)
        check("http.client reply", bool(re.fullmatch(reply, body)), True)

        # Headers of the other services change nothing here.
        status, body = request(port, "POST", "/transcribe", clip, {"x-language": "de", "x-max-tokens": "1"})
        check("ignored headers", (status, bool(re.fullmatch(reply, body))), (200, True))

        clip_file = os.path.join(os.path.dirname(demo), "clip.f32")
        with open(clip_file, "wb") as f:
            f.write(clip)
        curl = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "--data-binary", f"@{clip_file}",
                               f"http://127.0.0.1:{port}/transcribe"], capture_output=True, timeout=60)
        body, _, code = curl.stdout.rpartition(b"\n")
        check("curl status", code, b"200")
        check("curl reply", bool(re.fullmatch(reply, body)), True)

        for size in (1, 2, 3, 6):
            status, body = raw_post(port, b"\x00" * size)
            check(f"{size}-byte body status", status, 200)
            check(f"{size}-byte body text", json.loads(body).get("text"), TRANSCRIPT)
        check("empty body", raw_post(port, b""), (400, b'{"error":"empty audio"}'))
        for bad in (float("nan"), float("inf"), float("-inf")):
            check(f"{bad} sample", raw_post(port, pcm([0.1] * 800 + [bad] + [0.1] * 799)),
                  (400, b'{"error":"audio contains non-finite samples"}'))

        # More than 20 minutes of audio is refused before the body is read.
        too_long = (20 * 60 * 16000) * 4 + 4
        status, body = raw_post(port, b"", content_length=too_long)
        check("20 minutes + 1 sample status", status, 413)
        check("20 minutes + 1 sample has error", "error" in json.loads(body), True)

        # Concurrent requests all succeed, one transcription at a time: the
        # model calls never overlap, so their times add up to no more than
        # the wall time of the whole batch.
        results = []
        lock = threading.Lock()

        def one():
            s, b = request(port, "POST", "/transcribe", clip)
            with lock:
                results.append((s, json.loads(b)))

        threads = [threading.Thread(target=one) for _ in range(6)]
        began = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall_ms = (time.monotonic() - began) * 1000
        check("concurrent statuses", [s for s, _ in results], [200] * 6)
        check("concurrent texts", [r["text"] for _, r in results], [TRANSCRIPT] * 6)
        total = sum(r["total_time_ms"] for _, r in results)
        check("serialised model calls", total <= wall_ms + len(results), True)
    finally:
        err = stop(proc)
    check("no profile lines without LUMBRAC_PROFILE", "profile audio_samples=" in err, False)


def serve_with_switches(demo, clip):
    env = {"LUMBRAC_PROFILE": "1", "LUMBRAC_PREWARM": "0", "LUMBRAC_COMPILE_DECODE": "yes"}
    proc, lines, port = start(demo, ["--runtime-mode", "custom_mode", "--describe-only"], env)
    try:
        check("lines without warm-up", [re.sub(r"\d+", "N", l) for l in lines],
              [f"Loading model from: {re.sub(r'[0-9]+', 'N', demo)}", "Model loaded in N.Ns",
               "Listening on N.N.N.N:N", "ready=true"])
        if port is None:
            failures.append(f"no port in {lines!r}")
            return
        check("status mode", request(port, "GET", "/status"),
              (200, b'{"model":"parakeet-tdt-0.6b-v3","ready":true,"runtime_mode":"custom_mode"}'))
        status, body = request(port, "POST", "/transcribe", clip)
        reply = json.loads(body)
        check("profile reply keys", sorted(reply), ["profile", "runtime_mode", "text", "total_time_ms"])
        check("profile mode", reply.get("runtime_mode"), "custom_mode")
        profile = reply.get("profile", {})
        check("profile keys", sorted(profile),
              ["audio_samples", "decode_ms", "decode_steps", "emitted_tokens", "encoder_frames", "encoder_ms",
               "mel_frames", "mel_ms", "total_ms"])
        check("profile samples", profile.get("audio_samples"), len(clip) // 4)
        check("profile tokens", profile.get("emitted_tokens"), 4)
        check("profile mel frames", profile.get("mel_frames"), len(clip) // 4 // 160 + 1)

    finally:
        err = stop(proc)
    check("profile line on stderr", "profile audio_samples=16000 " in err, True)
    check("model calls", re.findall(r"profile audio_samples=(\d+) ", err), ["16000"])


def startup_failures(work, demo):
    # No --model: the usage line, nothing on standard output.
    r = subprocess.run([LUMBRAC, "--port", "0"], capture_output=True, text=True, timeout=60)
    check("no --model", (r.returncode, r.stdout, r.stderr), (1, "", USAGE + "\n"))

    def broken(name, edit_config=None, edit_tensors=None, drop=None):
        folder = os.path.join(work, name)
        shutil.copytree(demo, folder)
        if drop:
            os.remove(os.path.join(folder, drop))
        if edit_config:
            path = os.path.join(folder, "config.json")
            with open(path) as f:
                config = json.load(f)
            edit_config(config)
            with open(path, "w") as f:
                json.dump(config, f)
        if edit_tensors:
            path = os.path.join(folder, "model.safetensors")
            tensors = read_safetensors(path)
            edit_tensors(tensors)
            write_safetensors(path, tensors)
        return folder

    def add_unused(t):
        t["joint.extra.weight"] = ("F32", [1], struct.pack("<f", 1.0))

    def wrong_shape(t):
        t["joint.joint_net.2.bias"] = ("F32", [13], b"\x00" * 52)

    def features(c):
        c["preprocessor"]["features"] = 80

    def endless_zero_advances(c):
        c["decoding"]["durations"] = [0, 0, 0, 0, 0]
        c["decoding"]["greedy"]["max_symbols"] = 2 ** 40

    def encoder_value(key, value):
        def edit(c):
            c["encoder"][key] = value
        return edit

    def replaced(name, file, make):
        """The demo folder with `file` replaced by what make(path) puts there."""
        folder = broken(name, drop=file)
        make(os.path.join(folder, file))
        return folder

    def dangling(path):
        os.symlink(path + ".absent", path)

    no_prewarm = {"LUMBRAC_PREWARM": "0"}
    weights = "model.safetensors"
    cases = [
        ("missing config.json", broken("no_config", drop="config.json"), "config.json: no such file", None),
        ("missing model.safetensors", broken("no_weights", drop=weights), weights + ": no such file", None),
        ("dangling model.safetensors", replaced("dangling_weights", weights, dangling), weights + ": no such file",
         None),
        ("FIFO as config.json", replaced("fifo_config", "config.json", os.mkfifo),
         "config.json: not a regular file", None),
        ("FIFO as model.safetensors", replaced("fifo_weights", weights, os.mkfifo),
         weights + ": not a regular file", None),
        ("config.json linked to /dev/zero", replaced("zero_config", "config.json", lambda p: os.symlink("/dev/zero", p)),
         "config.json: not a regular file", None),
        ("unused key", broken("unused", edit_tensors=add_unused), "Unused key 'joint.extra.weight'", None),
        ("shape mismatch", broken("shape", edit_tensors=wrong_shape), "Shape mismatch for parameter 'joint.outProj.bias'",
         None),
        ("inconsistent configuration", broken("inconsistent", edit_config=features),
         "Inconsistent configuration: preprocessor.features 80 must equal encoder.feat_in 16", None),
        # These once passed the checks and then hung the warm-up (or, without
        # it, the first request) or allocated gigabytes.
        ("zero-advance cap 2^40", broken("endless", edit_config=endless_zero_advances),
         "decoding.greedy.max_symbols must be at most 100", None),
        ("zero-advance cap 2^40 without warm-up", os.path.join(work, "endless"),
         "decoding.greedy.max_symbols must be at most 100", no_prewarm),
        ("pos_emb_max_len 2^24", broken("long_table", edit_config=encoder_value("pos_emb_max_len", 2 ** 24)),
         "encoder.pos_emb_max_len must lie between 1 and 65536", None),
        ("d_model 2^24", broken("wide", edit_config=encoder_value("d_model", 2 ** 24)),
         "encoder.d_model must lie between 1 and 8192", None),
    ]
    for label, folder, message, env_extra in cases:
        try:
            r = subprocess.run([LUMBRAC, "--model", folder, "--port", "0"], capture_output=True, text=True,
                               timeout=60, env=dict(os.environ, **(env_extra or {})))
        except subprocess.TimeoutExpired:
            failures.append(f"{label}: start-up did not end within 60 s")
            continue
        check(f"{label}: exit status", r.returncode, 1)
        check(f"{label}: stdout", r.stdout, f"Loading model from: {folder}\n")
        err_lines = r.stderr.splitlines()
        check(f"{label}: one error line", len(err_lines), 1)
        check(f"{label}: message", any(message in l for l in err_lines), True)

    # A port that is taken ends start-up too.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        taken = s.getsockname()[1]
        env = dict(os.environ, LUMBRAC_PREWARM="0")
        r = subprocess.run([LUMBRAC, "--model", demo, "--port", str(taken)], capture_output=True, text=True,
                           timeout=60, env=env)
        check("port in use: exit status", r.returncode, 1)
        check("port in use: no ready line", "ready=true" in r.stdout, False)
        check("port in use: an error line", len(r.stderr.splitlines()), 1)


def memory_cap(work, demo):
    """Too little memory for the model: one clear line and exit 1. The cap is
    the address space a plain start needs plus a little, far less than the
    position table of a model of width 8192 (a quarter of a gigabyte)."""
    import resource
    env = dict(os.environ, LUMBRAC_PREWARM="0")
    proc, lines, port = start(demo, env_extra={"LUMBRAC_PREWARM": "0"})
    try:
        with open(f"/proc/{proc.pid}/status") as f:
            peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmPeak:"))
    finally:
        stop(proc)
    folder = os.path.join(work, "too_big")
    shutil.copytree(demo, folder)
    path = os.path.join(folder, "config.json")
    with open(path) as f:
        config = json.load(f)
    config["encoder"]["d_model"] = 8192
    config["encoder"]["pos_emb_max_len"] = 4096
    config["joint"]["jointnet"]["encoder_hidden"] = 8192
    with open(path, "w") as f:
        json.dump(config, f)

    cap = peak + (32 << 20)
    try:
        r = subprocess.run([LUMBRAC, "--model", folder, "--port", "0"], capture_output=True, text=True, timeout=60,
                           env=env, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (cap, cap)))
    except subprocess.TimeoutExpired:
        failures.append("memory cap: start-up did not end within 60 s")
        return
    check("memory cap: exit status", r.returncode, 1)
    err_lines = r.stderr.splitlines()
    check("memory cap: one error line", len(err_lines), 1)
    check_match("memory cap: message", r"Not enough memory to load the model from .*too_big: .*",
                err_lines[0] if err_lines else "")


def kernel_library_folder(work, demo):
    """A "default.metallib" beside the program makes its folder the working
    directory, so a relative model path is found there."""
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    binary = os.path.join(bin_dir, "lumbrac")
    shutil.copy(LUMBRAC, binary)
    shutil.copytree(demo, os.path.join(bin_dir, "beside"))
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)

    r = subprocess.run([binary, "--model", "beside", "--port", "0"], capture_output=True, text=True, timeout=60,
                       cwd=elsewhere)
    check("no kernel library: the working directory stays", (r.returncode, "beside/config.json" in r.stderr),
          (1, True))

    open(os.path.join(bin_dir, "default.metallib"), "wb").close()
    proc, lines, port = start("beside", env_extra={"LUMBRAC_PREWARM": "0"}, binary=binary, cwd=elsewhere)
    try:
        check("kernel library: started from the program's folder", lines[-1:], ["ready=true"])
    finally:
        stop(proc)


if __name__ == "__main__":
    sys.exit(main())
