#!/usr/bin/python3
"""A small HTTPS server for the updater tests, on 127.0.0.1 only.

  https-test-server.py DIR CERT KEY

Serves the files of DIR; /status/N answers with status N, /redirect?to=URL
with a 302 to URL. Prints the port it listens on as its first line and
writes each request path to DIR/requests.log.
"""
import http.server
import os
import ssl
import sys
import urllib.parse

root, cert, key = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlparse(self.path)
        if url.path.startswith("/status/"):
            self.send_response(int(url.path.split("/")[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
# Clients that hang up on purpose (too large, refused certificate) are no news.
server.handle_error = lambda request, address: None
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
