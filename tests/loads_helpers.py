"""Shared by the loads tests."""

import json
import struct


def same(a, b):
    """Equal with the same types throughout, floats bit for bit, dict keys in order.
    Iterative, so deep documents do not hit the recursion limit."""
    pending = [(a, b)]
    while pending:
        x, y = pending.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, float):
            if struct.pack("<d", x) != struct.pack("<d", y):
                return False
        elif isinstance(x, list):
            if len(x) != len(y):
                return False
            pending.extend(zip(x, y))
        elif isinstance(x, dict):
            if list(x) != list(y):
                return False
            pending.extend((x[k], y[k]) for k in x)
        elif x != y:
            return False
    return True


def our_int(text):
    """Integers as loads makes them: exact within 64 bits, else the nearest float."""
    value = int(text)
    return value if -(2**63) <= value < 2**64 else float(text)


def reference(doc):
    """What loads must give for a document that it accepts."""
    if isinstance(doc, bytes):
        doc = doc.decode("utf-8")
    return json.loads(doc, parse_int=our_int)
