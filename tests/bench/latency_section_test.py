#!/usr/bin/env python3
"""The latency section of docs/performance.md: latency_bench.py replaces only what is between
its markers, and gateway_report.py finds it there to carry it over."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import latency_section as ls  # noqa: E402

B, E = ls.BEGIN, ls.END


class LatencySectionTest(unittest.TestCase):
    def test_put(self):
        new = "| a \\| b | \\1 \\g<0> |"  # markdown escapes must not read as group references
        cases = [
            ("no file", None, f"{B}\n{new}\n{E}\n"),
            ("empty file", "", f"{B}\n{new}\n{E}\n"),
            ("no markers: added at the end", "# Report\n\ntext\n",
             f"# Report\n\ntext\n\n{B}\n{new}\n{E}\n"),
            ("markers: only their content replaced",
             f"# Report\n\n{B}\nold\nlines\n{E}\nafter\n",
             f"# Report\n\n{B}\n{new}\n{E}\nafter\n"),
        ]
        for name, old, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "performance.md")
                if old is not None:
                    with open(path, "w") as f:
                        f.write(old)
                ls.put(path, f"\n{new}\n")
                with open(path) as f:
                    self.assertEqual(f.read(), want)
                # A second run changes nothing more, and the section reads back whole.
                ls.put(path, new)
                with open(path) as f:
                    self.assertEqual(f.read(), want)
                self.assertEqual(ls.read(path), f"{B}\n{new}\n{E}")

    def test_read_without_section(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "performance.md")
            self.assertEqual(ls.read(path), "")
            with open(path, "w") as f:
                f.write(f"# Report\n{B}\nunfinished\n")
            self.assertEqual(ls.read(path), "")


if __name__ == "__main__":
    unittest.main()
