"""loads in sub-interpreters that own their GIL, running at the same time from threads."""

import subprocess
import sys
import textwrap


def test_concurrent_sub_interpreters_each_keep_their_own_key_cache():
    code = r'''
    import threading
    from concurrent import interpreters
    import marlune

    WORK = """
    import json, marlune
    doc = json.dumps([{"name": "n%d" % i, "tags": ["a", "\\u00e9", i], "value": i * 0.5,
                       "big": 2**64 - 1 - i} for i in range(300)])
    expected = json.loads(doc)
    first_key = next(iter(marlune.loads(doc)[0]))
    for _ in range(300):
        value = marlune.loads(doc)
        assert value == expected
        # keys are cached per interpreter: the same object on every call here
        assert next(iter(value[0])) is first_key and next(iter(value[-1])) is first_key
        try:
            marlune.loads(doc[:-1])
        except marlune.JSONDecodeError as err:
            assert err.msg == "unexpected character"
        else:
            raise AssertionError("accepted a truncated document")
    queue.put(id(first_key))
    """

    queue = interpreters.create_queue()
    subs = [interpreters.create() for _ in range(2)]
    for interp in subs:
        interp.prepare_main(queue=queue)
    mine = next(iter(marlune.loads(b'{"name": 1}')))
    errors = []

    def work(interp):
        try:
            interp.exec(WORK)
        except Exception as exc:  # reported below, with the sub-interpreter's traceback
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(interp,)) for interp in subs]
    for t in threads:
        t.start()
    for _ in range(300):  # the main interpreter parses meanwhile, too
        assert next(iter(marlune.loads(b'{"name": 1}'))) is mine
    for t in threads:
        t.join()
    assert not errors, errors
    ids = {queue.get(), queue.get(), id(mine)}
    for interp in subs:
        interp.close()
    print(len(ids))
    '''
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["3"]  # three interpreters, three distinct "name" keys
