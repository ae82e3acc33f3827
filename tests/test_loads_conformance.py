"""loads against the parser conformance suite and the real-world corpus, through every
stage-1 implementation the CPU has."""

from pathlib import Path

import pytest

import marlune
from marlune import marlune as ext

from loads_helpers import reference, same
from support import LOADS_STAGE1, implementation_fixture

SHARED = Path(__file__).resolve().parents[2] / "shared"
SUITE = SHARED / "conformance" / "test_parsing"
CORPUS = SHARED / "corpus"

if not SHARED.is_dir():
    pytest.skip(f"the shared test material is not at {SHARED}", allow_module_level=True)


stage1 = implementation_fixture("stage1", ext._stage1, LOADS_STAGE1)


def suite(prefix):
    return sorted(SUITE.glob(prefix + "*.json")) if SUITE.is_dir() else []


# The implementation-defined cases, each decided: a value, or the error (message, position).
ACCEPT, REFUSE = "accept", "refuse"
NUMBER = ("invalid number",)
CODE_POINT = ("invalid unicode code point (lone surrogate?) in string",)
BAD_UTF8 = ("input is not valid UTF-8", 0)
STRAY = ("unexpected character", 0)
I_CASES = {
    # underflow gives zero with the number's sign
    "i_number_double_huge_neg_exp.json": (ACCEPT, [0.0]),
    "i_number_real_underflow.json": (ACCEPT, [0.0]),
    # beyond the double range: refused at the number's first byte
    "i_number_neg_int_huge_exp.json": (REFUSE, NUMBER + (1,)),
    "i_number_pos_double_huge_exp.json": (REFUSE, NUMBER + (1,)),
    "i_number_real_neg_overflow.json": (REFUSE, NUMBER + (1,)),
    "i_number_real_pos_overflow.json": (REFUSE, NUMBER + (1,)),
    # an exponent that keeps going past 4294967296: refused at the digit that overflows it
    "i_number_huge_exp.json": (REFUSE, NUMBER + (17,)),
    # integers beyond 64 bits become the nearest float
    "i_number_too_big_neg_int.json": (ACCEPT, [-123123123123123123123123123123.0]),
    "i_number_too_big_pos_int.json": (ACCEPT, [1e20]),
    "i_number_very_big_negative_int.json":
        (ACCEPT, [-237462374673276894279832749832423479823246327846.0]),
    # lone or malformed surrogate escapes: refused at the backslash of the first escape
    "i_object_key_lone_2nd_surrogate.json": (REFUSE, CODE_POINT + (2,)),
    "i_string_1st_surrogate_but_2nd_missing.json": (REFUSE, CODE_POINT + (2,)),
    "i_string_1st_valid_surrogate_2nd_invalid.json": (REFUSE, CODE_POINT + (2,)),
    "i_string_incomplete_surrogate_and_escape_valid.json": (REFUSE, CODE_POINT + (2,)),
    "i_string_incomplete_surrogate_pair.json": (REFUSE, CODE_POINT + (2,)),
    "i_string_incomplete_surrogates_escape_valid.json": (REFUSE, CODE_POINT + (2,)),
    "i_string_invalid_lonely_surrogate.json": (REFUSE, CODE_POINT + (2,)),
    "i_string_invalid_surrogate.json": (REFUSE, CODE_POINT + (2,)),
    "i_string_inverted_surrogates_U+1D11E.json": (REFUSE, CODE_POINT + (2,)),
    "i_string_lone_second_surrogate.json": (REFUSE, CODE_POINT + (2,)),
    # input must be UTF-8: every invalid sequence (also encoded surrogates, overlong forms,
    # code points past U+10FFFF) is refused as a whole-document fault
    "i_string_UTF-8_invalid_sequence.json": (REFUSE, BAD_UTF8),
    "i_string_UTF8_surrogate_U+D800.json": (REFUSE, BAD_UTF8),
    "i_string_invalid_utf-8.json": (REFUSE, BAD_UTF8),
    "i_string_iso_latin_1.json": (REFUSE, BAD_UTF8),
    "i_string_lone_utf8_continuation_byte.json": (REFUSE, BAD_UTF8),
    "i_string_not_in_unicode_range.json": (REFUSE, BAD_UTF8),
    "i_string_overlong_sequence_2_bytes.json": (REFUSE, BAD_UTF8),
    "i_string_overlong_sequence_6_bytes.json": (REFUSE, BAD_UTF8),
    "i_string_overlong_sequence_6_bytes_null.json": (REFUSE, BAD_UTF8),
    "i_string_truncated-utf-8.json": (REFUSE, BAD_UTF8),
    # UTF-16 is not read: its NUL bytes are control bytes inside a string, which is checked
    # before UTF-8 validity
    "i_string_UTF-16LE_with_BOM.json": (REFUSE, STRAY),
    "i_string_utf16BE_no_BOM.json": (REFUSE, STRAY),
    "i_string_utf16LE_no_BOM.json": (REFUSE, STRAY),
    # well below the nesting limit of 1024
    "i_structure_500_nested_arrays.json": (ACCEPT, None),
    # a byte-order mark is not white space and starts no value
    "i_structure_UTF-8_BOM_empty_object.json":
        (REFUSE, ("invalid JSON (InternalError(TapeError))", 0)),
}


def test_every_implementation_defined_case_is_decided():
    assert {p.name for p in suite("i_")} == set(I_CASES)


# White space in front takes a case past the size up to which loads parses a document from a
# padded copy: its end is then read in place.
IN_PLACE = b" " * 600


@pytest.mark.parametrize("path", suite("y_"), ids=lambda p: p.name)
def test_accepted(path, stage1):
    doc = path.read_bytes()
    expected = reference(doc)
    assert same(marlune.loads(doc), expected)
    assert same(marlune.loads(IN_PLACE + doc), expected)


@pytest.mark.parametrize("path", suite("n_"), ids=lambda p: p.name)
def test_refused(path, stage1):
    doc = path.read_bytes()
    for text in (doc, IN_PLACE + doc):
        with pytest.raises(marlune.JSONDecodeError):
            marlune.loads(text)


@pytest.mark.parametrize("path", suite("i_"), ids=lambda p: p.name)
def test_implementation_defined(path, stage1):
    doc = path.read_bytes()
    outcome, expected = I_CASES[path.name]
    if outcome == ACCEPT:
        result = marlune.loads(doc)
        if expected is None:
            expected = reference(doc)
        assert same(result, expected)
    else:
        with pytest.raises(marlune.JSONDecodeError) as info:
            marlune.loads(doc)
        assert (info.value.msg, info.value.pos) == expected


@pytest.mark.parametrize("path", sorted(CORPUS.glob("*.json")), ids=lambda p: p.stem)
def test_corpus(path, stage1):
    doc = path.read_bytes()
    expected = reference(doc)
    assert same(marlune.loads(doc), expected)
    assert same(marlune.loads(doc.decode()), expected)


def test_corpus_is_there():
    assert len(list(CORPUS.glob("*.json"))) >= 9
    assert len(suite("y_")) > 90 and len(suite("n_")) > 180
