"""loads: every decode error's message and character position."""

import pytest

import marlune

TOO_LARGE_PREFIX = "input is too large ("
BAD_UTF8 = "input is not valid UTF-8"
STRAY = "unexpected character"
VALUE_EXPECTED = "unexpected character, expected a JSON value"
NO_VALUE = "invalid JSON (InternalError(TapeError))"
COLON = "expected ':' after object key"
KEY = "object key must be a string"
TRAILING = "unexpected content after document"
ESCAPE = "invalid escape sequence in string"
CODE_POINT = "invalid unicode code point (lone surrogate?) in string"
NUMBER = "invalid number"
DEEP = "depth limit exceeded"

CASES = [
    # whole-document checks: always at 0, in this order of precedence
    (b'["abc', STRAY, 0),
    (b'[1, 2, "abc]', STRAY, 0),
    (b'["a\\"]', STRAY, 0),  # the escaped quote leaves the string open
    (b'["a\tb"]', STRAY, 0),
    (b'[1, 2, 3, "\x01"]', STRAY, 0),
    (b'{"\x1f": 1}', STRAY, 0),
    (b'["\x00"]', STRAY, 0),
    (b'[1, \xff]', BAD_UTF8, 0),
    (b'"\xc3"', BAD_UTF8, 0),
    (b'["\xed\xa0\x80"]', BAD_UTF8, 0),  # UTF-8 of a surrogate
    (b'["\xff', STRAY, 0),  # the open string wins over the bad byte
    (b'["\x01", "\xff"]', STRAY, 0),  # the control byte wins over the bad byte
    (b"[1,] \xff", BAD_UTF8, 0),  # whole-document checks come before the grammar
    # where a value is required, a byte that starts none
    (b"[1,]", NO_VALUE, 3),
    (b"[,1]", NO_VALUE, 1),
    (b"[:]", NO_VALUE, 1),
    (b'{"a":}', NO_VALUE, 5),
    (b'{"a":]', NO_VALUE, 5),
    (b'{"a":,1}', NO_VALUE, 5),
    (b"+1", NO_VALUE, 0),
    (b".5", NO_VALUE, 0),
    (b"[.5]", NO_VALUE, 1),
    (b"Infinity", NO_VALUE, 0),
    (b"[NaN]", NO_VALUE, 1),
    (b"  x", NO_VALUE, 2),
    (b"]", NO_VALUE, 0),
    (b"\xef\xbb\xbf[]", NO_VALUE, 0),  # a byte-order mark is no white space
    # after a complete root container
    (b"[1] 2", NO_VALUE, 2),
    (b"{}x", NO_VALUE, 1),
    (b"[[]]]", NO_VALUE, 3),
    (b'{"a": [1]} {"b": 2}', NO_VALUE, 9),
    (b'[] "s"', NO_VALUE, 1),
    # after a complete root scalar: at the start of the root value
    (b"1 2", TRAILING, 0),
    (b"  1 2", TRAILING, 2),
    (b'"a"x', TRAILING, 0),
    (b'\n"a" "b"', TRAILING, 1),
    (b"null null", TRAILING, 0),
    (b"true]", TRAILING, 0),
    (b"1]", TRAILING, 0),
    (b" -5,", TRAILING, 1),
    # literals
    (b"tru", VALUE_EXPECTED, 0),
    (b"truex", VALUE_EXPECTED, 0),
    (b"[nul]", VALUE_EXPECTED, 1),
    (b"[true\"x\"]", VALUE_EXPECTED, 1),
    (b"falsey", VALUE_EXPECTED, 0),
    (b"[1, nulL]", VALUE_EXPECTED, 4),
    (b"[TRUE]", NO_VALUE, 1),
    (b"true1", VALUE_EXPECTED, 0),
    # a flag read as the other one's spelling, or cut short at the end
    (b"[false,fals]", VALUE_EXPECTED, 7),
    (b"[true,flase]", VALUE_EXPECTED, 6),
    (b'{"a":tfalse}', VALUE_EXPECTED, 5),
    (b"[false,ftrue]", VALUE_EXPECTED, 7),
    (b"f", VALUE_EXPECTED, 0),
    # arrays and objects
    (b"[1 2]", VALUE_EXPECTED, 3),
    (b"[1}", VALUE_EXPECTED, 2),
    (b'[1 "a"]', VALUE_EXPECTED, 3),
    (b'["a" true]', VALUE_EXPECTED, 5),
    (b"{1: 2}", VALUE_EXPECTED, 1),
    (b"{,}", VALUE_EXPECTED, 1),
    (b'{"a": 1 "b": 2}', VALUE_EXPECTED, 8),
    (b'{"a": 1]', VALUE_EXPECTED, 7),
    (b'{"a" 1}', COLON, 5),
    (b'{"a", 1}', COLON, 4),
    (b'{"a"}', COLON, 4),
    (b'{"a":1,}', KEY, 7),
    (b'{"a":1, 2: 3}', KEY, 8),
    (b'{"a":1,,}', KEY, 7),
    # the document ends where more is required: at the last token
    (b"[", STRAY, 0),
    (b"{", STRAY, 0),
    (b"[1", STRAY, 1),
    (b"[1,", STRAY, 2),
    (b"[[1, 2], ", STRAY, 7),
    (b'{"a"', STRAY, 1),
    (b'{"a":', STRAY, 4),
    (b'{"a": 1', STRAY, 6),
    (b'{"a": "b"  ', STRAY, 6),
    (b'{"a": 1,', STRAY, 7),
    (b'[{"a": []}', STRAY, 9),
    # strings
    (b'["\\x"]', ESCAPE, 2),
    (b'["ab\\q"]', ESCAPE, 4),
    (b'["\\U00e9"]', ESCAPE, 2),
    (b'["\\\xc3\xa9"]', ESCAPE, 2),
    (b'["' + b"a" * 40 + b'\\a"]', ESCAPE, 42),
    (b'["\\n\\t\\0"]', ESCAPE, 6),
    (b'["\\u12G4"]', CODE_POINT, 2),
    (b'["\\u00e9\\u12G4"]', CODE_POINT, 8),  # in a row with a good one
    (b'["\\u12"]', CODE_POINT, 2),
    (b'["ab\\ud83d"]', CODE_POINT, 4),
    (b'["\\ude00"]', CODE_POINT, 2),
    (b'["\\ud83dx"]', CODE_POINT, 2),
    (b'["\\ud800\\ue000"]', CODE_POINT, 2),
    (b'["\\ud800\\ud800"]', CODE_POINT, 2),
    (b'["\\ud800\\n"]', CODE_POINT, 2),
    (b'["\\ud800\\u00zz"]', CODE_POINT, 2),
    (b'["ok", "\\ud83d\\ude00 then \\ud83d"]', CODE_POINT, 26),
    (b'{"\\udc00": 1}', CODE_POINT, 2),
    (b'["\\x", 1x]', ESCAPE, 2),  # the first fault in document order wins
    (b'[1x, "\\x"]', NUMBER, 2),
    # numbers
    (b"01", NUMBER, 1),
    (b"[-01]", NUMBER, 3),
    (b"00", NUMBER, 1),
    (b"1.", NUMBER, 2),
    (b"[1.]", NUMBER, 3),
    (b"1.e5", NUMBER, 2),
    (b"-", NUMBER, 1),
    (b"[-]", NUMBER, 2),
    (b"-a", NUMBER, 1),
    (b"-Infinity", NUMBER, 1),
    (b"1e", NUMBER, 2),
    (b"1e+", NUMBER, 3),
    (b"[1E-]", NUMBER, 4),
    (b"1e5.0", NUMBER, 3),
    (b"12x", NUMBER, 2),
    (b"0x10", NUMBER, 1),
    (b"1-2", NUMBER, 1),
    (b'[1"a"]', NUMBER, 2),
    (b"[0\"a\"]", NUMBER, 2),
    (b"1.5.", NUMBER, 3),
    (b"[1e309]", NUMBER, 1),
    (b"-1e400", NUMBER, 0),
    (b"1" * 400, NUMBER, 0),  # an integer beyond the double range
    (b"[0.1e310]", NUMBER, 1),
    (b"[1e4294967296000]", NUMBER, 14),  # exponent digits read past 4294967296
    (b"[0e42949672970]", NUMBER, 13),
    (b"[0e" + b"0" * 12 + b"42949672970]", NUMBER, 3 + 12 + 10),  # leading zeros count for nothing
    # nesting
    (b"[" * 1025 + b"]" * 1025, DEEP, 1024),
    (b'{"a":' * 1025 + b"1" + b"}" * 1025, DEEP, 5 * 1024),
    (b"[" * 1024 + b"{}" + b"]" * 1024, DEEP, 1024),
    (b"[" * 2000, DEEP, 1024),  # the depth is refused before the document's end
]


def utf8(doc):
    try:
        doc.decode()
        return True
    except UnicodeDecodeError:
        return False


PARAMS = [pytest.param(doc, msg, pos, bytes, id="bytes-" + repr(doc[:40])) for doc, msg, pos in CASES]
PARAMS += [pytest.param(doc, msg, pos, str, id="str-" + repr(doc[:40]))
           for doc, msg, pos in CASES if utf8(doc)]


@pytest.mark.parametrize("doc, message, position, kind", PARAMS)
def test_decode_errors(doc, message, position, kind):
    arg = doc.decode() if kind is str else doc
    with pytest.raises(marlune.JSONDecodeError) as info:
        marlune.loads(arg)
    err = info.value
    assert (err.msg, err.pos) == (message, position)
    assert err.doc == doc.decode("utf-8", "replace")
    if kind is str:
        assert err.doc is arg


@pytest.mark.parametrize(
    "doc, value",
    [
        (b"[" * 1024 + b"]" * 1024, "list"),
        (b'{"a":' * 1024 + b"1" + b"}" * 1024, "dict"),
        (b"[1]  \t\r\n", "list"),
        (b'"a"\n', "str"),
        (b"0e00000000000004294967296", "float"),
        (b"-1e-4294967296", "float"),
    ],
    ids=["1024-lists", "1024-dicts", "trailing-space", "trailing-newline", "long-exponent",
         "tiny"],
)
def test_accepted_near_the_limits(doc, value):
    assert type(marlune.loads(doc)).__name__ == value


def test_depth_counts_open_containers_not_total_ones():
    doc = b"[" + b"[[]]," * 5000 + b"[]]"
    assert len(marlune.loads(doc)) == 5001
    deep = b"[" * 1023 + b"[1, 2, 3]" + b"]" * 1023
    value = marlune.loads(deep)
    for _ in range(1023):
        (value,) = value
    assert value == [1, 2, 3]
