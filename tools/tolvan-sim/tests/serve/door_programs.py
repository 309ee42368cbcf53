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
  door_programs.py SOCKET fill       eight connections with every render stream each may open
                                     (48 kHz stereo), run and kept full of silence until its
                                     input ends; prints the bytes they took at first and the
                                     words of the last write cut short
"""
import select
import socket
import struct
import sys
import uuid

ACCEPTED = 0x40000008
REFUSED = 0x40000009
RESPONSE = 0x80000000
LIST_INTERFACES, OPEN, IOCTL, GET_DEFAULT, OPEN_PIN, WRITE_STREAM = 1, 2, 3, 9, 10, 11
KSCATEGORY_TOPOLOGY = uuid.UUID("dda54a40-1e4c-11d1-a050-405705c10000").bytes_le
KSCATEGORY_RENDER = uuid.UUID("65e8773e-8f56-11d0-a3b9-00a0c9223196").bytes_le
IOCTL_KS_PROPERTY = 0x2F0003
KSPROPSETID_CONNECTION = uuid.UUID("1d58c920-ac9b-11cf-a5d6-28db04c10000").bytes_le
KSSTATE_RUN, KSPROPERTY_TYPE_SET = 3, 2
# KSDATAFORMAT followed by WAVEFORMATEX: PCM, 2 channels of 16 bits at 48 kHz.
PCM_48K_STEREO = struct.pack(
    "<IIII16s16s16s", 82, 0, 4, 0,
    uuid.UUID("73647561-0000-0010-8000-00aa00389b71").bytes_le,
    uuid.UUID("00000001-0000-0010-8000-00aa00389b71").bytes_le,
    uuid.UUID("05589f81-c356-11ce-bf01-00aa0055595a").bytes_le) + struct.pack(
        "<HHIIHHH", 1, 2, 48000, 192000, 4, 16, 0)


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


def open_first(s, category):
    """The handle of the first filter of the category, or None."""
    listed = ask(s, LIST_INTERFACES, category)
    if listed is None or struct.unpack_from("<I", listed, 0)[0] == 0:
        return None
    link, _ = text(listed, 4)
    opened = ask(s, OPEN, struct.pack("<I", len(link)) + link.encode("utf-16-le"))
    return None if opened is None else struct.unpack_from("<Q", opened, 0)[0]


def open_topology(s):
    return open_first(s, KSCATEGORY_TOPOLOGY) is not None


def fill(path):
    streams = []
    for _ in range(8):
        s, _ = connect(path)
        wave = None if s is None else open_first(s, KSCATEGORY_RENDER)
        for _ in range(4 if wave is not None else 0):
            pin = ask(s, OPEN_PIN, struct.pack("<QII", wave, 0, len(PCM_48K_STEREO)) +
                      PCM_48K_STEREO)
            if pin is not None:
                streams.append((s, struct.unpack_from("<Q", pin, 0)[0]))
    silence = bytes(65536)
    words = [""]

    def top_up():
        taken = 0
        for s, pin in streams:
            while True:
                answer = ask(s, WRITE_STREAM, struct.pack("<QI", pin, len(silence)) + silence)
                if answer is None:
                    break
                (returned,) = struct.unpack_from("<I", answer, 0)
                taken += returned
                if returned < len(silence):
                    if struct.unpack_from("<I", answer, 4)[0]:
                        words[0] = text(answer, 8)[0]
                    break
        return taken

    taken = top_up()
    run = struct.pack("<16sII", KSPROPSETID_CONNECTION, 0, KSPROPERTY_TYPE_SET)
    for s, pin in streams:
        ask(s, IOCTL, struct.pack("<QIII", pin, IOCTL_KS_PROPERTY, 4, len(run)) + run +
            struct.pack("<II", 4, KSSTATE_RUN))
    taken += top_up()
    print(len(streams), taken, words[0], flush=True)
    while not select.select([sys.stdin], [], [], 0.02)[0]:
        top_up()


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
    elif mode == "fill":
        fill(path)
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
