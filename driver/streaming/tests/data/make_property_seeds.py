#!/usr/bin/env python3
"""Writes the property-set fuzz target's seeds: one request per private-set id in each verb,
with a value of the size the id takes, a few standard requests on nodes, and the 3D node's sets on
a playback pin."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "property_set")
os.makedirs(here, exist_ok=True)
sizes = [32, 40, 40, 8, 3, 8, 20, 20, 4, 16, 36, 8, 4, 4, 4, 8, 20, 16, 8, 24, 12, 16, 12, 8]
n = 0
for index, size in enumerate(sizes):
    for verb in (0, 1):
        for filt in (0, 1):
            head = bytes([filt, 0]) + struct.pack("<I", index) + bytes([verb, 0xFF, 0])
            with open(os.path.join(here, "seed%03d" % n), "wb") as f:
                f.write(head + bytes(range(size)))
            n += 1
# Volume get and set on node 0 with a channel, 3D buffer all on node 1.
for setindex, pid, node, size in ((1, 4, 0, 4), (1, 8, 4, 4), (3, 0, 1, 60), (2, 0, 0xFF, 72)):
    for verb in (0x80, 0x81, 0x82):
        head = bytes([0, setindex]) + struct.pack("<I", pid) + bytes([verb, node, 4])
        with open(os.path.join(here, "seed%03d" % n), "wb") as f:
            f.write(head + struct.pack("<I", 0) + bytes(size))
        n += 1
# On the playback pin: volume, rate, DirectSound 3D position and all (which make the stream a 3D
# source), then EAX 2.0 and I3DL2 listener records, the stream set's global reverb and basic
# support of each.
for setindex, pid, size in ((1, 4, 4), (1, 8, 4), (3, 1, 12), (3, 0, 60), (4, 0, 60), (5, 1, 40),
                            (6, 0, 48), (13, 6, 52), (12, 0, 4), (11, 0, 8)):
    for verb in (0x80, 0x81, 0x82):
        node = 0 if setindex == 1 and pid == 4 else 4 if setindex == 1 else 1
        head = bytes([2, setindex]) + struct.pack("<I", pid) + bytes([verb, node, 4])
        with open(os.path.join(here, "seed%03d" % n), "wb") as f:
            f.write(head + struct.pack("<I", 0) + bytes(range(size)))
        n += 1
