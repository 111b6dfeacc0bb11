#!/usr/bin/env python3
"""Runs one shard of a test module's tests: shard.py MODULE INDEX COUNT

The module's tests, in the order of their names, are dealt out to COUNT shards; this runs those of
shard INDEX (from 1), so each shard can be a CTest test of its own and run beside the others, and
a test added to the module lands in some shard without anyone listing it."""
import sys
import unittest


def flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from flatten(item)
        else:
            yield item


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    module, index, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    tests = sorted(flatten(unittest.defaultTestLoader.loadTestsFromName(module)), key=lambda test: test.id())
    chosen = unittest.TestSuite(tests[index - 1 :: count])
    if chosen.countTestCases() == 0:
        sys.exit(f"shard {index} of {count} of {module} holds no test")
    result = unittest.TextTestRunner(verbosity=2).run(chosen)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
