#!/usr/bin/env python3
"""Writes one POCSAG page as the audio a receiver's FM discriminator gives:
1200 baud NRZ, a 1 bit as the lower frequency (negative), 22050 Hz mono WAV.
    tools/pocsag-wav.py OUT.wav ADDRESS DIGITS
ADDRESS is a 21-bit pager address, DIGITS a numeric message of at most 15
digits (it fits the address's frame and the batch). Used by tools/recipes.sh
to feed multimon-ng through brisel and the virtual radio."""
import struct
import sys
import wave

SYNC = 0x7CD215D8
IDLE = 0x7A89C197
RATE = 22050
BAUD = 1200


def codeword(data21):
    """The 21 data bits with their BCH(31,21) check and even parity."""
    generator = 0x769  # x^10 + x^9 + x^8 + x^6 + x^5 + x^3 + 1
    rest = data21 << 10
    for bit in range(30, 9, -1):
        if rest & (1 << bit):
            rest ^= generator << (bit - 10)
    word = (data21 << 10) | rest
    return (word << 1) | (bin(word).count("1") & 1)


def message_words(digits):
    """Numeric message: 4-bit digits, each sent least significant bit first,
    20 bits a codeword, padded with spaces (0xC)."""
    bits = []
    for d in digits:
        bits += [(int(d) >> i) & 1 for i in range(4)]
    while len(bits) % 20:
        bits += [0, 0, 1, 1]
    words = []
    for i in range(0, len(bits), 20):
        value = 0
        for b in bits[i:i + 20]:
            value = (value << 1) | b
        words.append(codeword((1 << 20) | value))
    return words


def main():
    out, address, digits = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    words = [codeword(((address >> 3) << 2) | 0)] + message_words(digits)
    slot = (address & 7) * 2
    if slot + len(words) > 16 or not digits.isdigit():
        sys.exit("pocsag-wav.py: the page does not fit one batch")
    batch = [IDLE] * 16
    batch[slot:slot + len(words)] = words
    bits = [1, 0] * 288  # the 576-bit preamble
    for word in [SYNC] + batch:
        bits += [(word >> (31 - i)) & 1 for i in range(32)]
    bits += [1, 0] * 32
    silence = [0] * int(RATE * 0.3)
    samples = silence + [
        -26214 if bits[i * BAUD // RATE] else 26214 for i in range(len(bits) * RATE // BAUD)
    ] + silence
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


main()
