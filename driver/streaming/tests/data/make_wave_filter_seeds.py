#!/usr/bin/env python3
# Writes the wave filter fuzz target's seeds into wave_filter/: data formats and client ranges as
# applications send them, each after the three bytes the target reads first (endpoint and mode,
# pin, half the output length). Run from this folder.
import struct
import uuid


def guid(text):
    return uuid.UUID(text).bytes_le


AUDIO = guid('73647561-0000-0010-8000-00aa00389b71')
PCM = guid('00000001-0000-0010-8000-00aa00389b71')
AC3 = guid('00000092-0000-0010-8000-00aa00389b71')
WAVEFORMATEX = guid('05589f81-c356-11ce-bf01-00aa0055595a')
DSOUND = guid('518590a2-a184-11d0-8522-00c04fd9baf3')
NONE = guid('0f6417d6-c318-11d0-a43f-00a0c9223196')


def header(size, sub=PCM, specifier=WAVEFORMATEX):
    return struct.pack('<IIII', size, 0, 0, 0) + AUDIO + sub + specifier


def wave(tag, channels, rate, bits, extra):
    block = channels * bits // 8
    return struct.pack('<HHIIHHH', tag, channels, rate, rate * block, block, bits, extra)


def extensible(channels, rate, bits, sub=PCM):
    return wave(0xFFFE, channels, rate, bits, 22) + struct.pack('<HI', bits, 3) + sub


def client_range(channels, min_bits, max_bits, min_rate, max_rate, sub=PCM,
                 specifier=WAVEFORMATEX):
    return header(88, sub, specifier) + struct.pack('<IIIII', channels, min_bits, max_bits,
                                                    min_rate, max_rate)


SEEDS = {
    'format_extensible': b'\x00\x00\xd0' + header(104) + extensible(2, 48000, 16),
    'format_plain': b'\x01\x00\xd0' + header(82) + wave(1, 1, 48000, 16, 0),
    'format_dsound': b'\x00\x00\xd0' + header(90, PCM, DSOUND) + b'\0' * 8 +
                     wave(1, 2, 44100, 16, 0),
    'format_ac3': b'\x00\x02\xd0' + header(104, AC3) + extensible(2, 48000, 16, AC3),
    'range_playback': b'\x02\x00\x34' + client_range(2, 8, 16, 8000, 48000),
    'range_recording': b'\x03\x00\x34' + client_range(1, 16, 16, 8000, 48000),
    'range_none': b'\x03\x00\x34' + client_range(2, 16, 16, 8000, 48000, PCM, NONE),
    'range_passthrough': b'\x02\x02\x38' + client_range(2, 16, 16, 32000, 48000, AC3, DSOUND),
}

for name, data in SEEDS.items():
    with open('wave_filter/' + name, 'wb') as out:
        out.write(data)
