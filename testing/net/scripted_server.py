#!/usr/bin/python3
"""A scripted HTTP test server on 127.0.0.1 for the launcher's network tests.

Serves HTTP/1.1 (plain or TLS) and HTTP/2 (TLS with ALPN) on a port chosen by the system. Tests steer it over
standard input, one JSON command per line, and read one JSON reply line per command on standard output, so no
control traffic shows on the wire. The first line on standard output is {"port": N, "ca": "<CA PEM path>"}.

Commands (every reply has "ok"; a failed command answers {"ok": false, "error": "..."}):
  {"cmd": "put", "path": "/a", "body": "<base64>", "content_type": "..."}   serve bytes with 200 and Range support
  {"cmd": "script", "path": "/a", "attempt": 2, "behaviour": {...}}         misbehave on the 2nd request (0: on all)
  {"cmd": "requests"}       -> {"ok": true, "requests": [...]}              every request seen, in arrival order
  {"cmd": "connections"}    -> {"ok": true, "accepted": N, "open": M}       TCP connections since start (or reset)
  {"cmd": "drop"}           closes every open connection at once
  {"cmd": "reset"}          forgets the log, the scripts and the attempt counts (objects stay)

Behaviour keys (all optional): status, headers {name: value or null to remove}, body (base64), portal,
ignore_range, delay_headers_ms, never_answer, close_without_answer, stall_after_bytes, close_after_bytes,
throttle_bps, wrong_body, truncate_after_bytes, redirect, retry_after, challenge, gzip, cf_cache_status.
Byte counts are body bytes. close_after_bytes ends abruptly (TCP reset on HTTP/1.1, RST_STREAM on HTTP/2);
truncate_after_bytes ends cleanly short of Content-Length (FIN on HTTP/1.1, END_STREAM on HTTP/2);
close_without_answer reads the request and closes the connection (FIN on HTTP/1.1, a reset on HTTP/2).

With --intercept the TLS certificate comes from another CA than the one reported, as a TLS-intercepting
middlebox's would. Other modes: --make-cert DIR writes ca.pem, server.pem and server.key for 127.0.0.1 and localhost, and exits.
The server exits cleanly when standard input closes or on SIGTERM.
"""

import argparse
import asyncio
import base64
import gzip as gzip_module
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time

_h2_import_error = None
try:
    import h2.config
    import h2.connection
    import h2.errors
    import h2.events
    import h2.exceptions
except ImportError as e:  # reported when HTTP/2 is asked for
    _h2_import_error = e

PORTAL_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Sign in to the network</title></head>\n"
               b"<body><h1>Welcome to Guest Wi-Fi</h1><p>Please accept the terms of use to continue.</p>\n"
               b"<form method=\"post\" action=\"/portal/login\"><button>Accept</button></form></body></html>\n")
CHALLENGE_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Just a moment...</title></head>\n"
                  b"<body><noscript>Enable JavaScript and cookies to continue</noscript></body></html>\n")
REASONS = {200: "OK", 206: "Partial Content", 301: "Moved Permanently", 302: "Found", 303: "See Other",
           304: "Not Modified", 307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 408: "Request Timeout", 410: "Gone",
           416: "Range Not Satisfiable", 429: "Too Many Requests", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}
THROTTLE_SLICE_S = 0.02
BEHAVIOUR_KEYS = {"status", "headers", "body", "portal", "ignore_range", "delay_headers_ms", "never_answer",
                  "close_without_answer", "stall_after_bytes", "close_after_bytes", "truncate_after_bytes",
                  "throttle_bps", "wrong_body", "redirect", "retry_after", "challenge", "gzip", "cf_cache_status"}


def make_certificates(folder, foreign_issuer=False):
    """Writes ca.pem, server.pem and server.key; with foreign_issuer, another CA than ca.pem signs server.pem."""
    import trustme
    os.makedirs(folder, exist_ok=True)
    ca = trustme.CA()
    leaf = (trustme.CA() if foreign_issuer else ca).issue_cert("127.0.0.1", "localhost")
    paths = {"ca": os.path.join(folder, "ca.pem"), "cert": os.path.join(folder, "server.pem"),
             "key": os.path.join(folder, "server.key")}
    ca.cert_pem.write_to_path(paths["ca"])
    with open(paths["cert"], "wb") as f:
        for pem in leaf.cert_chain_pems:
            f.write(pem.bytes())
    leaf.private_key_pem.write_to_path(paths["key"])
    return paths


class Response:
    """What one request is answered with: status, headers in order, body, and how to send it."""

    def __init__(self, status, headers, body, behaviour):
        self.status = status
        self.headers = headers  # list of (lower-case name, value)
        self.body = body
        self.b = behaviour

    def header(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return None


def parse_range(value, total):
    """Returns (first, last) for one satisfiable range, "unsatisfiable", or None to serve the whole body."""
    if not value or not value.startswith("bytes="):
        return None
    ranges = value[len("bytes="):].strip()
    if "," in ranges or "-" not in ranges:
        return None
    first_text, last_text = (s.strip() for s in ranges.split("-", 1))
    try:
        if first_text == "":
            if not last_text.isdigit():
                return None
            suffix = int(last_text)
            if suffix == 0:
                return "unsatisfiable"
            return (max(0, total - suffix), total - 1)
        if not first_text.isdigit() or (last_text and not last_text.isdigit()):
            return None
        first = int(first_text)
        last = int(last_text) if last_text else total - 1
    except ValueError:
        return None
    if first >= total:
        return "unsatisfiable"
    if last < first:
        return None
    return (first, min(last, total - 1))


class Server:
    def __init__(self, tls_context):
        self.tls_context = tls_context
        self.objects = {}  # path -> (bytes, content type)
        self.scripts = {}  # (path, attempt) -> behaviour
        self.attempts = {}  # path -> requests seen
        self.log = []
        self.next_connection_id = 1
        self.accepted = 0
        self.open_connections = {}  # id -> transport
        self.tasks = set()

    # ----- control -----

    def command(self, cmd):
        name = cmd.get("cmd")
        if name == "put":
            body = base64.b64decode(cmd.get("body", ""), validate=True)
            self.objects[cmd["path"]] = (body, cmd.get("content_type") or "application/octet-stream")
            return {"ok": True, "size": len(body)}
        if name == "script":
            behaviour = cmd.get("behaviour") or {}
            if "body" in behaviour and behaviour["body"] is not None:
                base64.b64decode(behaviour["body"], validate=True)
            attempt = int(cmd.get("attempt", 0))
            if attempt < 0:
                raise ValueError("attempt must be 0 (every attempt) or a 1-based count")
            unknown = set(behaviour) - BEHAVIOUR_KEYS
            if unknown:
                raise ValueError("unknown behaviour keys %s" % sorted(unknown))
            self.scripts[(cmd["path"], attempt)] = behaviour
            return {"ok": True}
        if name == "requests":
            return {"ok": True, "requests": self.log}
        if name == "connections":
            return {"ok": True, "accepted": self.accepted, "open": len(self.open_connections)}
        if name == "drop":
            for transport in list(self.open_connections.values()):
                abort(transport)
            return {"ok": True}
        if name == "reset":
            self.scripts.clear()
            self.attempts.clear()
            self.log = []
            self.accepted = 0
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % name}

    # ----- connections -----

    async def on_connection(self, reader, writer):
        connection_id = self.next_connection_id
        self.next_connection_id += 1
        self.accepted += 1
        self.open_connections[connection_id] = writer.transport
        task = asyncio.current_task()
        self.tasks.add(task)
        try:
            protocol = "http/1.1"
            if self.tls_context is not None:
                try:
                    await writer.start_tls(self.tls_context)
                except (ssl.SSLError, OSError, ConnectionError):
                    return
                self.open_connections[connection_id] = writer.transport
                ssl_object = writer.get_extra_info("ssl_object")
                protocol = (ssl_object.selected_alpn_protocol() if ssl_object else None) or "http/1.1"
            if protocol == "h2":
                await H2Connection(self, connection_id, reader, writer).run()
            else:
                await self.serve_http1(connection_id, reader, writer)
        except (ConnectionError, ssl.SSLError, OSError, asyncio.IncompleteReadError):
            pass
        finally:
            self.open_connections.pop(connection_id, None)
            self.tasks.discard(task)
            try:
                writer.close()
            except Exception:
                pass

    def begin_request(self, connection_id, protocol, method, target, headers):
        path, _, query = target.partition("?")
        attempt = self.attempts.get(path, 0) + 1
        self.attempts[path] = attempt
        record = {"time": time.monotonic(), "connection": connection_id, "protocol": protocol,
                  "method": method, "path": path, "query": query, "range": headers.get("range", ""),
                  "headers": headers, "attempt": attempt, "status": 0, "bytes_sent": 0}
        self.log.append(record)
        behaviour = self.scripts.get((path, attempt)) or self.scripts.get((path, 0)) or {}
        return record, behaviour

    def build_response(self, method, path, request_headers, b):
        status = b.get("status")
        if status is None:
            if b.get("challenge"):
                status = 403
            elif b.get("redirect") is not None:
                status = 302
            elif b.get("retry_after") is not None:
                status = 503
            else:
                status = 200
        content_type = "application/octet-stream"
        ranged = False
        if b.get("portal"):
            body, content_type = PORTAL_PAGE, "text/html; charset=utf-8"
        elif b.get("challenge"):
            body, content_type = CHALLENGE_PAGE, "text/html; charset=utf-8"
        elif b.get("body") is not None:
            body, ranged = base64.b64decode(b["body"]), True
        elif b.get("redirect") is not None:
            body, content_type = b"Redirecting\n", "text/plain"
        elif status >= 300:
            body, content_type = ("%d %s\n" % (status, REASONS.get(status, ""))).encode(), "text/plain"
        elif path in self.objects:
            (body, content_type), ranged = self.objects[path], True
        else:
            body, content_type = b"not found\n", "text/plain"
            status = 404 if b.get("status") is None else status

        headers = []
        if ranged and status == 200 and not b.get("ignore_range") and not b.get("gzip"):
            chosen = parse_range(request_headers.get("range"), len(body))
            if chosen == "unsatisfiable":
                headers.append(("content-range", "bytes */%d" % len(body)))
                status, body, content_type = 416, b"", "text/plain"
            elif chosen is not None:
                first, last = chosen
                headers.append(("content-range", "bytes %d-%d/%d" % (first, last, len(body))))
                status, body = 206, body[first:last + 1]
        if ranged and status in (200, 206):
            headers.append(("accept-ranges", "bytes"))
        if b.get("wrong_body"):
            body = bytes(x ^ 0xFF for x in body)
        if b.get("gzip"):
            body = gzip_module.compress(body, mtime=0)
            headers.append(("content-encoding", "gzip"))
        if b.get("redirect") is not None:
            headers.append(("location", b["redirect"]))
        if b.get("retry_after") is not None:
            headers.append(("retry-after", str(b["retry_after"])))
        if b.get("challenge"):
            headers.append(("cf-mitigated", "challenge"))
            headers.append(("cf-ray", "8c0ffee15ba5e000-AMS"))
        if b.get("cf_cache_status") is not None:
            headers.append(("cf-cache-status", str(b["cf_cache_status"])))
        headers = [("content-type", content_type), ("content-length", str(len(body)))] + headers
        for name, value in (b.get("headers") or {}).items():
            name = name.lower()
            headers = [(n, v) for n, v in headers if n != name]
            if value is not None:
                headers.append((name, str(value)))
        if method == "HEAD":
            body = b""
        return Response(status, headers, body, b)

    # ----- HTTP/1.1 -----

    async def serve_http1(self, connection_id, reader, writer):
        while True:
            try:
                head = await reader.readuntil(b"\r\n\r\n")
            except asyncio.LimitOverrunError:
                return
            except asyncio.IncompleteReadError:
                return
            lines = head.decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            if len(parts) != 3:
                return
            method, target, version = parts
            headers = {}
            for line in lines[1:]:
                if not line:
                    continue
                name, _, value = line.partition(":")
                name = name.strip().lower()
                value = value.strip()
                headers[name] = headers[name] + ", " + value if name in headers else value
            if headers.get("content-length", "").isdigit():
                await reader.readexactly(int(headers["content-length"]))
            record, b = self.begin_request(connection_id, "HTTP/1.1", method, target, headers)
            keep_alive = version == "HTTP/1.1" and "close" not in headers.get("connection", "").lower()

            if b.get("close_without_answer"):
                return
            if b.get("never_answer"):
                await drain_until_eof(reader)
                return
            if b.get("delay_headers_ms"):
                await asyncio.sleep(b["delay_headers_ms"] / 1000)
            response = self.build_response(method, record["path"], headers, b)
            record["status"] = response.status
            if response.header("content-length") is None:
                keep_alive = False
            out = ["HTTP/1.1 %d %s" % (response.status, REASONS.get(response.status, "Status"))]
            out += ["%s: %s" % (n, v) for n, v in response.headers]
            if not keep_alive:
                out.append("connection: close")
            writer.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
            await writer.drain()

            ending = await send_body(response, record, write_http1(writer))
            if ending == "stall":
                await drain_until_eof(reader)
                return
            if ending == "close":
                abort(writer.transport)
                return
            if ending == "truncate" or not keep_alive:
                return


def abort(transport):
    """Closes a connection with a TCP reset instead of a FIN."""
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    transport.abort()


async def drain_until_eof(reader):
    while await reader.read(65536):
        pass


def write_http1(writer):
    async def write(chunk):
        writer.write(chunk)
        await writer.drain()
    return write


async def send_body(response, record, write):
    """Sends the body through write(chunk) as the behaviour says; returns "done", "stall", "close" or "truncate"."""
    b = response.b
    body = response.body
    limit, ending = len(body), "done"
    for key, kind in (("stall_after_bytes", "stall"), ("close_after_bytes", "close"),
                      ("truncate_after_bytes", "truncate")):
        if b.get(key) is not None and int(b[key]) < limit:
            limit, ending = int(b[key]), kind
    bps = int(b.get("throttle_bps") or 0)
    chunk_size = max(1, int(bps * THROTTLE_SLICE_S)) if bps > 0 else 65536
    start = time.monotonic()
    sent = 0
    while sent < limit:
        chunk = body[sent:min(limit, sent + chunk_size)]
        await write(chunk)
        sent += len(chunk)
        record["bytes_sent"] = sent
        if bps > 0:
            wait = start + sent / bps - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
    return ending


# ----- HTTP/2 -----

class H2Connection:
    def __init__(self, server, connection_id, reader, writer):
        self.server = server
        self.id = connection_id
        self.reader = reader
        self.writer = writer
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.window_changed = asyncio.Event()
        self.stream_tasks = {}
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.closed:
            self.writer.write(data)

    async def run(self):
        self.conn.initiate_connection()
        self.flush()
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                try:
                    events = self.conn.receive_data(data)
                except h2.exceptions.ProtocolError:
                    self.flush()
                    break
                for event in events:
                    self.on_event(event)
                self.flush()
                await self.writer.drain()
        finally:
            self.closed = True
            self.window_changed.set()
            for task in list(self.stream_tasks.values()):
                task.cancel()

    def on_event(self, event):
        if isinstance(event, h2.events.RequestReceived):
            headers = {}
            for name, value in event.headers:
                name = name.lower()
                headers[name] = headers[name] + ", " + value if name in headers else value
            task = asyncio.ensure_future(self.answer(event.stream_id, headers))
            self.stream_tasks[event.stream_id] = task
            task.add_done_callback(lambda _t, sid=event.stream_id: self.stream_tasks.pop(sid, None))
        elif isinstance(event, h2.events.DataReceived):
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.window_changed.set()
        elif isinstance(event, h2.events.StreamReset):
            task = self.stream_tasks.get(event.stream_id)
            if task is not None:
                task.cancel()
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.window_changed.set()

    async def answer(self, stream_id, headers):
        method = headers.get(":method", "GET")
        target = headers.get(":path", "/")
        record, b = self.server.begin_request(self.id, "HTTP/2", method, target, headers)
        try:
            if b.get("close_without_answer"):
                abort(self.writer.transport)
                return
            if b.get("never_answer"):
                return
            if b.get("delay_headers_ms"):
                await asyncio.sleep(b["delay_headers_ms"] / 1000)
            response = self.server.build_response(method, record["path"], headers, b)
            record["status"] = response.status
            self.conn.send_headers(stream_id, [(":status", str(response.status))] + response.headers,
                                   end_stream=not response.body)
            self.flush()
            if not response.body:
                return
            ending = await send_body(response, record, lambda chunk: self.send_data(stream_id, chunk))
            if ending == "close":
                self.conn.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
            elif ending in ("done", "truncate"):
                self.conn.end_stream(stream_id)
            self.flush()
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, ConnectionError):
            pass

    async def send_data(self, stream_id, data):
        while data:
            if self.closed:
                raise ConnectionError("connection closed")
            window = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.window_changed.clear()
                await self.window_changed.wait()
                continue
            piece, data = data[:window], data[window:]
            self.conn.send_data(stream_id, piece)
            self.flush()
            await self.writer.drain()


# ----- start -----

async def serve(args):
    tls_context = None
    ca_path = ""
    if args.tls:
        paths = make_certificates(args.dir, foreign_issuer=args.intercept)
        ca_path = paths["ca"]
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(paths["cert"], paths["key"])
        tls_context.set_alpn_protocols(["h2", "http/1.1"] if args.h2 else ["http/1.1"])
    server = Server(tls_context)
    listener = await asyncio.start_server(server.on_connection, "127.0.0.1", 0, reuse_address=True)
    port = listener.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)

    def control():
        for line in sys.stdin.buffer:
            line = line.strip()
            if not line:
                continue
            try:
                cmd = json.loads(line)
                reply = asyncio.run_coroutine_threadsafe(run_command(server, cmd), loop).result()
            except Exception as e:  # a bad command is answered, never fatal
                reply = json.dumps({"ok": False, "error": "%s: %s" % (type(e).__name__, e)})
            sys.stdout.write(reply + "\n")
            sys.stdout.flush()
        loop.call_soon_threadsafe(stop.set)

    sys.stdout.write(json.dumps({"port": port, "ca": ca_path}) + "\n")
    sys.stdout.flush()
    threading.Thread(target=control, daemon=True).start()
    await stop.wait()
    listener.close()
    for transport in list(server.open_connections.values()):
        transport.abort()
    for task in list(server.tasks):
        task.cancel()
    await asyncio.sleep(0)


async def run_command(server, cmd):
    # Runs on the event loop, so the log is not written to while it is serialised.
    return json.dumps(server.command(cmd))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", help="folder for the certificate files (TLS)")
    parser.add_argument("--tls", dest="tls", action="store_true", default=True)
    parser.add_argument("--plain", dest="tls", action="store_false")
    parser.add_argument("--no-h2", dest="h2", action="store_false", default=True)
    parser.add_argument("--intercept", action="store_true",
                        help="present a certificate from another CA than the one reported, as an intercepting "
                             "middlebox would")
    parser.add_argument("--make-cert", metavar="DIR", help="write ca.pem, server.pem, server.key and exit")
    args = parser.parse_args()
    if args.make_cert:
        print(json.dumps(make_certificates(args.make_cert)), flush=True)
        return 0
    if args.tls and not args.dir:
        parser.error("--tls needs --dir")
    if args.tls and args.h2 and _h2_import_error is not None:
        print("scripted_server: HTTP/2 needs python3-h2: %s" % _h2_import_error, file=sys.stderr)
        return 3
    asyncio.run(serve(args))
    # The control thread may still be blocked reading standard input (after SIGTERM): leave without waiting for it.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
