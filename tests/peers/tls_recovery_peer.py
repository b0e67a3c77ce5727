# A TLS server on 127.0.0.1 whose first session ends abnormally and whose later sessions answer
# every request "200 ok", kept alive, so a client's next request shows whether it recovered.
#   tls_recovery_peer.py PORT CHAIN KEY ENDING [FRONT]
# ENDING: early-answer (404 after the request head, the body never read, the session kept open),
# early-answer-reset (the same 404, then a close that the unread body makes a reset),
# early-answer-relayed (the 404, a FIN, then a reset for the body still coming, as a relay passes it
# on), reset-mid-body, reset-after-head, bare-close-mid-body (no close_notify), stall (nothing after
# the head), alert (a fatal alert for the client certificate it did not send), or none (the first
# session is a good one too). FRONT socks5 or connect: each session first grants that relay request.
# Also those below; kept-E answers a request first; a suffix /1.2 or /plain caps TLS or drops it.
# relay:PORT offers h2 and passes each session to a new connection to PORT, close and reset alike.
import select, socket, ssl, struct, sys, threading, time

port, chain, key, ending = sys.argv[1:5]
kept, (ending, _, version) = ending.startswith("kept-"), ending.removeprefix("kept-").partition("/")
front = sys.argv[5] if len(sys.argv) > 5 else ""
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(chain, key)
context.maximum_version = ssl.TLSVersion.TLSv1_2 if version == "1.2" else ssl.TLSVersion.MAXIMUM_SUPPORTED
# Asks for a client certificate that the client does not have, so the handshake ends in an alert.
alerting = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
alerting.load_cert_chain(chain, key)
alerting.load_verify_locations(chain)
alerting.verify_mode = ssl.CERT_REQUIRED
if ending.startswith("relay:"):
    context.set_alpn_protocols(["h2"])
listener = socket.create_server(("127.0.0.1", int(port)))
listener.settimeout(60)


def accept():
    while True:
        raw = listener.accept()[0]
        try:
            if not raw.recv(1, socket.MSG_PEEK):
                raise OSError("a port probe")
            if front == "socks5":  # no authentication; the address (IPv4 or a name) is not used
                raw.recv(3), raw.sendall(b"\5\0"), raw.recv(300), raw.sendall(b"\5\0\0\1" + bytes(6))
            elif front == "connect":
                raw.recv(4096), raw.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            return raw, raw if version == "plain" else context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()


def alert_once():
    while True:
        raw = listener.accept()[0]
        try:
            if raw.recv(1, socket.MSG_PEEK):
                tls = alerting.wrap_socket(raw, server_side=True)
                tls.recv(1)  # TLS 1.3 judges the client's certificate after the handshake
                tls.close()
                return
        except (ssl.SSLError, OSError):
            return
        finally:
            raw.close()


def read_head(tls, held=b""):
    while b"\r\n\r\n" not in held:
        more = tls.recv(65536)
        if not more:
            return None, b""
        held += more
    head, rest = held.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def serve_good(raw, tls):
    held = b""
    try:
        while True:
            head, held = read_head(tls, held)
            if head is None:
                return
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            while len(held) < length:
                held += tls.recv(65536)
            held = held[length:]
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    except (ssl.SSLError, OSError):
        pass
    finally:
        raw.close()


def serve_bad(raw, tls):
    tls.settimeout(30)
    try:
        read_head(tls)
        ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        _ = kept and (tls.sendall(ok), read_head(tls))
        cut = b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000
        if ending == "early-answer":
            tls.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            time.sleep(5)
        elif ending in ("early-answer-reset", "early-answer-relayed"):
            tls.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            if ending == "early-answer-relayed":
                tls.shutdown(socket.SHUT_WR)
                tls.recv(65536)
                tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            tls.close()
        elif ending in ("reset-mid-body", "reset-after-head"):
            tls.sendall(cut if ending == "reset-mid-body" else b"")
            tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            tls.close()
        elif ending == "bare-close-mid-body":
            tls.sendall(cut)
            tls.shutdown(socket.SHUT_RDWR)  # a TCP close without close_notify
        elif ending == "stall":
            time.sleep(10)
        elif ending == "notify":  # close_notify in a body, then a record; the socket held
            tls.sendall(cut[:1042]), tls.unwrap().sendall(b"\x17\x03\x03\x00\x3a" + b"r" * 58), time.sleep(5)
        elif ending == "notify-alone":  # close_notify, then a plaintext answer; the socket held
            tls.unwrap().sendall(b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"), time.sleep(5)
        elif ending == "notify-ends-body":  # a body without a length that close_notify ends
            tls.sendall(b"HTTP/1.1 200 OK\r\n\r\nok"), tls.unwrap(), time.sleep(5)
        elif ending == "close-after-head":
            tls.shutdown(socket.SHUT_RDWR)
        elif ending.startswith("stray"):  # the answer, then one nobody asked for, at once or 50 ms later
            tls.sendall(ok), time.sleep(0 if ending == "stray-at-once" else 0.05)
            tls.sendall(ok[:-2] + b"XX"), time.sleep(5)
    except (ssl.SSLError, OSError):
        pass
    raw.close()


def relay(raw, tls):  # one thread serves both ways: the session is never read and written at once
    back = socket.create_connection(("127.0.0.1", int(ending[6:])))
    tls.setblocking(False)
    try:
        while True:
            ready = [tls] if tls.pending() else select.select([tls, back], [], [])[0]
            if back in ready:
                data = back.recv(65536)
                if not data:  # the backend's close, passed on as a bare close
                    return tls.shutdown(socket.SHUT_RDWR)
                tls.setblocking(True), tls.sendall(data), tls.setblocking(False)
            if tls in ready:
                try:
                    data = tls.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                if not data:
                    return
                back.sendall(data)
    except (ConnectionResetError, BrokenPipeError):  # the backend's reset, passed on as one
        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except (ssl.SSLError, OSError):
        pass
    finally:
        tls.close(), back.close()


first = True
if ending == "alert":
    alert_once()
    first = False
while True:
    try:
        session = accept()
    except socket.timeout:
        break
    serve = relay if ending.startswith("relay:") else serve_bad if first and ending != "none" else serve_good
    first = False
    threading.Thread(target=serve, args=session, daemon=True).start()
