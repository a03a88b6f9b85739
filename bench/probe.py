"""One report of a call every EVERY_MS milliseconds, each on a fresh connection to
127.0.0.1:PORT, until standard input closes; then it waits for the reports under way and ends.
run.py runs it as a user of its own (its text passed with -c, so that no folder of the checkout
needs to be open to that user), since the router hands a connection to the connector of the
user who made it.

  python3 probe.py PORT EVERY_MS PATH

A line a report, written when it is over: its number (from 0, in the order sent), the monotonic
clock when it was sent (seconds, comparable with other processes' time.monotonic()), how it
ended and the milliseconds from connect to that end. How it ended: the reply's status code,
"refused" (connection refused or reset), "closed" (closed without a reply), "timeout" (nothing
within 10 s) or the name of another error."""
import errno
import socket
import sys
import threading
import time

TIMEOUT = 10


def report(seq, port, path, lock):
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
    t0 = time.monotonic()
    end = None
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            s.sendall(request.encode())
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            end = time.monotonic()
            if head.startswith(b"HTTP/1.1 ") and len(head) >= 12:
                outcome = head[9:12].decode()
            else:
                outcome = "closed" if not head else "garbled"
            while head and s.recv(4096):  # the rest, so that the server's close is a clean one
                pass
    except (ConnectionRefusedError, ConnectionResetError):
        outcome = "refused"
    except socket.timeout:
        outcome = "timeout"
    except OSError as e:
        outcome = errno.errorcode.get(e.errno, type(e).__name__)
    ms = ((end or time.monotonic()) - t0) * 1000
    with lock:
        print(f"{seq} {t0:.6f} {outcome} {ms:.2f}", flush=True)


def main():
    port, every, path = int(sys.argv[1]), float(sys.argv[2]) / 1000, sys.argv[3]
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    lock = threading.Lock()
    running = []
    seq, due = 0, time.monotonic()
    # On a fixed schedule, whatever the earlier reports wait for: a report held up during a
    # restart holds up no other.
    while not stop.is_set():
        t = threading.Thread(target=report, args=(seq, port, path, lock))
        t.start()
        running = [r for r in running if r.is_alive()] + [t]
        seq += 1
        due += every
        stop.wait(max(0.0, due - time.monotonic()))
    for t in running:
        t.join()


if __name__ == "__main__":
    main()
