# Python's ssl module as a server that verifies its clients' certificates against a CA file,
# with or without ssl.VERIFY_ALLOW_PROXY_CERTS. Prints "port N", then one line per client:
# "accepted <subject>" or "refused <reason>".
#   peer_server.py CERT KEY CA_FILE allow|refuse
import socket
import ssl
import sys

cert, key, ca_file, allow = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "allow"
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.load_verify_locations(cafile=ca_file)
context.verify_mode = ssl.CERT_REQUIRED
if allow:
    context.verify_flags |= ssl.VERIFY_ALLOW_PROXY_CERTS
listener = socket.create_server(("127.0.0.1", 0))
print("port", listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    connection.settimeout(20)
    try:
        with context.wrap_socket(connection, server_side=True) as tls:
            subject = "".join("/%s=%s" % pair for rdn in tls.getpeercert()["subject"] for pair in rdn)
            print("accepted", subject, flush=True)
            tls.recv(4096)
            body = ("subject: %s\n" % subject).encode()
            tls.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    except (ssl.SSLError, OSError) as error:
        print("refused", error, flush=True)
