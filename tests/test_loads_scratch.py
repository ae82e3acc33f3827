"""loads' working memory: the parser scratch a call holds (`_scratch_bytes`, as the benchmark
reads it) stays within twice the document's size, plus a few KiB for tiny documents;
a private copy of a bytearray or memoryview counts, and the objects returned do not."""

import json
import random
import threading

import pytest

import marlune
from marlune import marlune as ext

# Beyond twice the document: what a document of a few bytes still needs (the least room of
# each buffer, the key cache's records), every part scaled down with the document to this;
# and for a large one, the entry batch and the pending stack's least room.
FIXED_SMALL = 16 << 10
FIXED = 96 << 10


def held_alone(doc):
    """The scratch of one call, read in a new thread: a thread keeps its scratch from call
    to call, so on this one the figure would be the largest document's so far."""
    held = []

    def call():
        marlune.loads(doc)
        held.append(ext._scratch_bytes())

    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
    assert held, "the call failed in its thread"
    return held[0]


def _documents():
    rng = random.Random(5)
    return {
        "small integers": b"[" + b"1," * (2 << 20) + b"1]",
        "deep nesting": b"[" + b",".join([b"[" * 1000 + b"]" * 1000] * 1000) + b"]",
        "long string": b'"' + b"x" * (4 << 20) + b'"',
        "long escaped string": b'["' + b"\\n" * (2 << 20) + b'"]',
        "escaped strings": json.dumps(["a\nb\"c\\\u00e9" * rng.randrange(1, 30) for _ in range(60000)]).encode(),
        "wide object": json.dumps({"k%d" % i: i for i in range(200_000)}).encode(),
        "floats": json.dumps([[rng.uniform(-180, 180), rng.uniform(-90, 90)] for _ in range(100_000)]).encode(),
        "records": json.dumps([{"id": i, "tags": ["a", "b"], "v": i / 7} for i in range(50_000)]).encode(),
        "small": b'{"a": [1, 2, "x"]}',
        "few integers": b"[" + b"1," * 5000 + b"1]",
    }


DOCUMENTS = _documents()


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview, lambda d: d.decode()],
                         ids=["bytes", "bytearray", "memoryview", "str"])
@pytest.mark.parametrize("name", list(DOCUMENTS))
def test_scratch_within_twice_the_document(name, kind):
    doc = DOCUMENTS[name]
    held = held_alone(kind(doc))
    assert held <= 2 * len(doc) + (FIXED_SMALL if len(doc) < FIXED else FIXED), (held, len(doc))
    if kind in (bytearray, memoryview):  # the private copy alone is the document's size
        assert held >= len(doc)


def test_large_documents_hold_less_than_their_size_in_place():
    # read where they lie, documents of many small values need no more than the fixed part
    # and the pending values of a bounded stack
    for name in ("small integers", "deep nesting", "wide object", "floats", "records"):
        doc = DOCUMENTS[name]
        assert held_alone(doc) < len(doc) // 2, name
