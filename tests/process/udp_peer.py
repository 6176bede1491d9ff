#!/usr/bin/env python3
"""A station program's side of the rotator UDP messages, for the tests.

udp_peer.py LISTEN_PORT ACTION...: receives on 127.0.0.1:LISTEN_PORT (where
the replies go) and runs the actions in order, from one sending socket:
  send:PORT:HEX         one datagram (its bytes in hex) to 127.0.0.1:PORT
  flood:PORT:N:HEX      the same datagram N times, as fast as it goes
  recv[:SECONDS]        waits up to 20 s (or SECONDS) for one datagram and
                        prints it in hex ("timeout" when none came)
"""
import socket
import sys


def main():
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.bind(("127.0.0.1", int(sys.argv[1])))
    listen.settimeout(20)
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for action in sys.argv[2:]:
        kind, _, rest = action.partition(":")
        if kind == "send":
            port, data = rest.split(":", 1)
            out.sendto(bytes.fromhex(data), ("127.0.0.1", int(port)))
        elif kind == "flood":
            port, count, data = rest.split(":", 2)
            payload = bytes.fromhex(data)
            for _ in range(int(count)):
                try:
                    out.sendto(payload, ("127.0.0.1", int(port)))
                except OSError:
                    pass  # a full buffer: the datagram is lost, as UDP's are
        elif kind == "recv":
            listen.settimeout(float(rest) if rest else 20)
            try:
                data, _ = listen.recvfrom(4096)
                print(data.hex(), flush=True)
            except socket.timeout:
                print("timeout", flush=True)
        else:
            sys.exit("unknown action " + action)


if __name__ == "__main__":
    main()
