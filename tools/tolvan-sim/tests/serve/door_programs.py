#!/usr/bin/env python3
"""A client program of a served machine's gateway, for measuring its door from a shell: each run
is a program of its own, as a shell starts one. It speaks the gateway's wire itself.

  door_programs.py SOCKET hold N     N connections, each with the machine's first topology filter
                                     open; prints how many were served, then holds them until
                                     its input ends
  door_programs.py SOCKET fresh      one connection that asks once; prints "served" or the
                                     refusal, then holds it until its input ends
  door_programs.py SOCKET keep       one connection holding a file that asks again every 5 ms
                                     until its input ends; prints the questions asked and failed
"""
import select
import socket
import struct
import sys
import uuid

ACCEPTED = 0x40000008
REFUSED = 0x40000009
RESPONSE = 0x80000000
LIST_INTERFACES, OPEN, GET_DEFAULT = 1, 2, 9
KSCATEGORY_TOPOLOGY = uuid.UUID("dda54a40-1e4c-11d1-a050-405705c10000").bytes_le


def frame(body):
    return struct.pack("<I", len(body)) + body


def receive(s):
    count = b""
    while len(count) < 4:
        got = s.recv(4 - len(count))
        if not got:
            return None
        count += got
    (length,) = struct.unpack("<I", count)
    body = b""
    while len(body) < length:
        got = s.recv(length - len(body))
        if not got:
            return None
        body += got
    return body


def text(body, at):
    (count,) = struct.unpack_from("<I", body, at)
    return body[at + 4:at + 4 + 2 * count].decode("utf-16-le"), at + 4 + 2 * count


def connect(path):
    """A served connection, or the refusal's words."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError as e:
        return None, str(e)
    first = receive(s)
    if first is None:
        return None, "closed"
    (kind,) = struct.unpack_from("<I", first, 0)
    if kind == ACCEPTED:
        return s, ""
    if kind == REFUSED:
        return None, text(first, 12)[0]
    return None, "unknown first frame"


def ask(s, op, fields):
    """The answer's body after its status, or None when it failed."""
    s.sendall(frame(struct.pack("<II", op, 1) + fields))
    while True:
        body = receive(s)
        if body is None:
            return None
        kind, _, status = struct.unpack_from("<IIi", body, 0)
        if kind == RESPONSE | op:
            return body[12:] if status == 0 else None


def open_topology(s):
    listed = ask(s, LIST_INTERFACES, KSCATEGORY_TOPOLOGY)
    if listed is None or struct.unpack_from("<I", listed, 0)[0] == 0:
        return False
    link, _ = text(listed, 4)
    encoded = link.encode("utf-16-le")
    return ask(s, OPEN, struct.pack("<I", len(link)) + encoded) is not None


def main():
    path, mode = sys.argv[1], sys.argv[2]
    held = []
    if mode == "hold":
        for _ in range(int(sys.argv[3])):
            s, _ = connect(path)
            if s is not None and open_topology(s):
                held.append(s)
        print(len(held), flush=True)
        sys.stdin.read()
    elif mode == "fresh":
        s, why = connect(path)
        served = s is not None and ask(s, GET_DEFAULT, struct.pack("<I", 0)) is not None
        print("served" if served else "refused: " + why, flush=True)
        sys.stdin.read()
    elif mode == "keep":
        s, why = connect(path)
        asked = failed = 0
        if s is None or not open_topology(s):
            failed += 1
        while not select.select([sys.stdin], [], [], 0.005)[0]:
            asked += 1
            try:
                failed += s is None or ask(s, GET_DEFAULT, struct.pack("<I", 0)) is None
            except OSError:
                failed += 1
        print(asked, failed, flush=True)


if __name__ == "__main__":
    main()
