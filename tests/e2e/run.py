#!/usr/bin/env python3
"""Runs every end-to-end test module (test_*.py beside this file) against the built gateway
and a real store. Usage: run.py [--binary PATH] [unittest names...]"""

import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

args = sys.argv[1:]
if args[:1] == ["--binary"]:
    os.environ["TARVEL_GW_BINARY"] = os.path.abspath(args[1])
    args = args[2:]

import harness  # noqa: E402  (reads the binary path from the environment)

loader = unittest.TestLoader()
suite = (loader.loadTestsFromNames(args) if args
         else loader.discover(here, pattern="test_*.py", top_level_dir=here))
try:
    result = unittest.TextTestRunner(verbosity=2).run(suite)
finally:
    harness.Store.stop()
sys.exit(0 if result.wasSuccessful() else 1)
