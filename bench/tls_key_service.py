#!/usr/bin/env python3
"""A minimal HTTPS key service for bench/https.sh, on Python's standard library.

Answers GET <prefix>/cp/<app id>/drm/<identifier> with the success record
{"data":{"key":"<base64>"}} when "X-API-KEY" matches, 401 with an error record
when it does not, and 404 with an error record for any other path. The key is
the first 16 bytes of SHA-256 over the identifier, so a run is repeatable.

Each connection carries one request and is then closed, as the packager
opens a fresh connection per file anyway. Prints "listening" on standard
error once the port is open. Nothing is logged per request: the benchmark
measures the client, and logging would only add server time.

    tls_key_service.py --cert CERT --key KEY --listen 127.0.0.1:443 \
                       --prefix /prod --app-id bench --api-key KEY
"""

import argparse
import base64
import hashlib
import http.server
import json
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--listen", default="127.0.0.1:443")
    parser.add_argument("--prefix", default="/prod")
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--api-key", required=True)
    args = parser.parse_args()
    host, _, port = args.listen.rpartition(":")
    route = args.prefix + "/cp/" + args.app_id + "/drm/"

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def reply(self, status, record):
            body = json.dumps(record, separators=(",", ":")).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def do_GET(self):
            if not self.path.startswith(route) or "/" in self.path[len(route):]:
                self.reply(404, {"error": {"name": "NotFound", "message": "no such key endpoint"}})
            elif self.headers.get("X-API-KEY") != args.api_key:
                self.reply(401, {"error": {"name": "BadKey", "message": "invalid API key"}})
            else:
                key = hashlib.sha256(self.path[len(route):].encode()).digest()[:16]
                self.reply(200, {"data": {"key": base64.b64encode(key).decode()}})

        def log_message(self, format, *log_args):
            pass

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # The client offers h2 and http/1.1; this server speaks only the latter.
    context.set_alpn_protocols(["http/1.1"])
    server = http.server.HTTPServer((host, int(port)), Handler)
    # Handshakes happen in accept(); a client that refuses the certificate
    # makes accept() fail, which the server loop ignores.
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("tls_key_service: listening on https://%s:%s" % (host, port), file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
