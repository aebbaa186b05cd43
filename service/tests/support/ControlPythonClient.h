#pragma once

// The Python side of control-port tests: exchange(sock, command, body=None, port=60440) sends one
// command (absolute target on localhost, optional body) and returns {"status", "plist"} as
// plistlib reads the reply, or {"closed": True}. Tests append their own script to it.

namespace kavlo::test {

inline constexpr const char* kControlExchangePython = R"PY(
import json, plistlib, socket, sys

def exchange(sock, command, body=None, port=60440):
    head = "GET http://localhost:%s/%s HTTP/1.1\r\n" % (port, command)
    if body is not None:
        head += "Content-Length: %d\r\n" % len(body)
    sock.sendall(head.encode() + b"\r\n" + (body or b""))
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return {"closed": True}
        data += chunk
    header, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in header.split(b"\r\n")[1:]:
        name, value = line.split(b":", 1)
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += sock.recv(65536)
    return {"status": int(header.split(b" ")[1]), "plist": plistlib.loads(rest[:length])}
)PY";

}  // namespace kavlo::test
