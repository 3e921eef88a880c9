# Python's ssl module as a client that authenticates with a proxy file: one HTTP request to
# 127.0.0.1, the answer's body on standard output.
#   peer_client.py PORT CA_FILE PROXY_FILE
import socket
import ssl
import sys

port, ca_file, proxy_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context(cafile=ca_file)
# The proxy file holds the proxy, its key and the chain above it, as load_cert_chain expects.
context.load_cert_chain(proxy_file)
with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
    with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
        tls.sendall(b"GET / HTTP/1.0\r\n\r\n")
        answer = b""
        while chunk := tls.recv(4096):
            answer += chunk
sys.stdout.write(answer.decode().split("\r\n\r\n", 1)[-1])
