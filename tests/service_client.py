"""What the service tests share as clients of a real service binary: start it
and read its start-up lines, stop it, requests over http.client and plain
sockets, and checks that collect failures instead of stopping at the first.

A test imports it after putting this folder on sys.path:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
"""
import http.client
import json
import re
import socket
import struct
import subprocess

failures = []
_checks = 0


def check(label, got, want):
    global _checks
    _checks += 1
    if got != want:
        failures.append(f"{label}: got {got!r}, want {want!r}")


def check_match(label, pattern, text):
    global _checks
    _checks += 1
    if not re.fullmatch(pattern, text or ""):
        failures.append(f"{label}: {text!r} does not match {pattern!r}")


def check_count():
    """How many checks ran, failed or not."""
    return _checks


def start(command, env, port_line, last_line=None, cwd=None):
    """Starts a service and reads its standard output up to `last_line` (a
    pattern; the port line itself when None) or its end; returns (process,
    stdout lines, port), the port from the last line matching `port_line`
    (its one group), None when none did."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, cwd=cwd)
    last_line = port_line if last_line is None else last_line
    lines, port = [], None
    while True:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        m = re.fullmatch(port_line, lines[-1])
        if m:
            port = int(m.group(1))
        if re.fullmatch(last_line, lines[-1]):
            break
    return proc, lines, port


def stop(proc):
    """Ends a started service; returns its standard error."""
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return proc.stderr.read()


def run_to_end(command, env, cwd=None, timeout=60):
    """Runs a service binary to its exit: (status, stdout, stderr)."""
    proc = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def request(port, method, path, body=None, headers=None, timeout=60):
    """One request on a connection of its own: (status, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request(method, path, body=body, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data


def get(port, path, timeout=60):
    return request(port, "GET", path, timeout=timeout)


def transcribe(port, body, headers=None, timeout=60):
    """POST /transcribe: (status, the reply's JSON)."""
    status, data = request(port, "POST", "/transcribe", body, headers, timeout=timeout)
    return status, json.loads(data)


def raw(port, data, read=True, timeout=60):
    """Sends bytes over a plain socket and returns the whole reply (nothing
    when `read` is false)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while read:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def pcm(samples):
    """Little-endian float32 PCM bytes."""
    return struct.pack(f"<{len(samples)}f", *samples)
