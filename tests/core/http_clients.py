#!/usr/bin/env python3
"""Real HTTP clients against the stub service: http_clients.py {python|curl} STUB_SERVER."""
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile

MAX_BODY = 4 << 20
failures = []


def check(label, got, want):
    if got != want:
        failures.append(f"{label}: got {got!r}, want {want!r}")


def start_stub(stub, port="0", extra_env=None):
    env = dict(os.environ, STUB_MAX_BODY_BYTES=str(MAX_BODY), STUB_IDLE_MS="1000", **(extra_env or {}))
    proc = subprocess.Popen([stub, "--model", "stub/model", "--port", port],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    line = proc.stdout.readline().strip()
    return proc, line


def pcm(samples):
    return struct.pack(f"<{len(samples)}f", *samples)


def python_clients(port):
    def request(method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response, data

    for path, want in [("/health", b'{"status":"ok"}'), ("/ready", b'{"ready":true}'),
                       ("/status", b'{"model":"stub\\/model","runtime_mode":"stub_mode"}')]:
        response, data = request("GET", path)
        check(f"GET {path} status", response.status, 200)
        check(f"GET {path} body", data, want)
        check(f"GET {path} connection", response.getheader("Connection"), "close")
        check(f"GET {path} content type", response.getheader("Content-Type"), "application/json")

    response, data = request("POST", "/transcribe", pcm([0.5] * 16000))
    check("transcribe status", response.status, 200)
    check("transcribe body", json.loads(data), {"samples": 16000, "sum": 8000.0})

    response, data = request("POST", "/transcribe", b"\x00" * 6)
    check("partial sample status", response.status, 400)
    check("partial sample body", data, b'{"error":"expected little-endian float32 PCM bytes"}')

    response, data = request("POST", "/transcribe", pcm([1.0]), {"X-Fail": "unsupported language"})
    check("handler error status", (response.status, response.reason), (422, "Error"))
    check("handler error body", data, b'{"error":"unsupported language"}')

    response, data = request("POST", "/transcribe", b"")
    check("empty audio", (response.status, data), (400, b'{"error":"empty audio"}'))

    response, data = request("DELETE", "/transcribe")
    check("unknown route", (response.status, data), (404, b'{"error":"not found"}'))

    # Sent whole without waiting; refused at the header, still read cleanly.
    response, data = request("POST", "/transcribe", b"\x00" * (MAX_BODY + 4))
    check("too large", (response.status, data), (413, b'{"error":"request body too large"}'))


def refused_at_the_cap(stub):
    """http.client sends its whole body before it reads: at the connection
    cap it must still read the 503, not fail with a broken pipe."""
    proc, line = start_stub(stub, extra_env={"STUB_MAX_CONNECTIONS": "1"})
    try:
        port = int(line.rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port)):  # holds the only slot
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                conn.request("POST", "/transcribe", b"\x00" * (MAX_BODY - 4))
                response = conn.getresponse()
                got = (response.status, response.read())
            except OSError as error:
                got = repr(error)
            conn.close()
        check("refused at the cap", got, (503, b'{"error":"server busy"}'))
    finally:
        proc.kill()
        proc.wait()


def curl(port, *args):
    return subprocess.run(["curl", "-sS", "-v", "--max-time", "20", *args], capture_output=True)


def curl_clients(port):
    url = f"http://127.0.0.1:{port}"
    result = curl(port, f"{url}/health")
    check("curl health", result.stdout, b'{"status":"ok"}')

    with tempfile.NamedTemporaryFile(suffix=".pcm") as body:
        body.write(pcm([0.25] * (512 * 1024)))  # 2 MiB: curl itself asks for 100-continue
        body.flush()
        result = curl(port, "--data-binary", f"@{body.name}", f"{url}/transcribe")
        check("curl 2 MiB exit", result.returncode, 0)
        check("curl 2 MiB reply", json.loads(result.stdout or b"null"), {"samples": 524288, "sum": 131072.0})
        trace = result.stderr.decode(errors="replace")
        check("curl sent expect", "Expect: 100-continue" in trace, True)
        check("curl got one 100 Continue", trace.count("HTTP/1.1 100 Continue"), 1)

    with tempfile.NamedTemporaryFile(suffix=".pcm") as body:
        body.truncate(MAX_BODY + 4)
        result = curl(port, "--data-binary", f"@{body.name}", "-w", "%{http_code}", f"{url}/transcribe")
        check("curl too large", result.stdout, b'{"error":"request body too large"}413')
        check("curl too large without 100", "100 Continue" in result.stderr.decode(errors="replace"), False)


def main():
    mode, stub = sys.argv[1], sys.argv[2]
    proc, line = start_stub(stub)
    try:
        if not line.startswith("Listening on 127.0.0.1:"):
            print(f"stub did not start: {line!r} {proc.stderr.read()!r}")
            return 1
        port = int(line.rsplit(":", 1)[1])
        if mode == "python":
            python_clients(port)
            # A second service on the same port fails at start-up, with no ready line.
            other, other_line = start_stub(stub, str(port))
            check("port in use exit", other.wait(timeout=10) != 0, True)
            check("port in use ready line", other_line, "")
            check("port in use message", other.stderr.read().startswith("stub_server: "), True)
            refused_at_the_cap(stub)
        else:
            curl_clients(port)
    finally:
        proc.kill()
        proc.wait()
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
