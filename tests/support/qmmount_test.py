#!/usr/bin/env python3
"""qmmount.wait_unused: who it waits for.

It waits for a process that holds the image and is not the caller (a
detached mount writing the volume out), and never for the caller itself or
a process above it (a test that opened the image, the test program that ran
the script), which would hold the image for the whole wait.
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qmmount  # noqa: E402


class WaitUnused(unittest.TestCase):
    def setUp(self):
        fd, self.image = tempfile.mkstemp(prefix="qmmount-test-", suffix=".img")
        os.close(fd)
        self.addCleanup(os.unlink, self.image)

    def test_the_callers_own_hold(self):
        # The caller itself, and (the script run as a child of a shell that
        # holds the image open) the caller's parent.
        with open(self.image, "rb"):
            start = time.monotonic()
            self.assertTrue(qmmount.wait_unused(self.image, 5))
            self.assertLess(time.monotonic() - start, 2)
        script = ("import sys, time; sys.path.insert(0, %r); import qmmount; s = time.monotonic(); "
                  "print(qmmount.wait_unused(%r, 5), round(time.monotonic() - s))" % (HERE, self.image))
        out = subprocess.run(["sh", "-c", 'exec 3<"$1"; python3 -c "$2"; echo $?', "sh", self.image, script],
                             stdout=subprocess.PIPE, check=True, timeout=30).stdout.decode().split()
        self.assertEqual(out, ["True", "0", "0"])

    def test_another_holder_is_waited_for(self):
        # A holder beside the caller (a child here) is waited for until it
        # lets go; one that stays past the time answers False.
        holder = subprocess.Popen(["sh", "-c", 'exec 3<"$1"; exec sleep 30', "sh", self.image])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        while not qmmount.holders(self.image):
            time.sleep(0.02)
        start = time.monotonic()
        self.assertFalse(qmmount.wait_unused(self.image, 0.5))
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        holder.kill()
        holder.wait()
        self.assertTrue(qmmount.wait_unused(self.image, 5))

    def test_a_detached_holder_is_waited_for(self):
        # Like a mount helper that detaches: the holder's parent has ended,
        # and it lets go a second later.
        subprocess.run(["sh", "-c", '(exec 3<"$1"; sleep 1) & echo started', "sh", self.image],
                       stdout=subprocess.DEVNULL, check=True)
        start = time.monotonic()
        self.assertTrue(qmmount.holders(self.image))
        self.assertTrue(qmmount.wait_unused(self.image, 10))
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        self.assertFalse(qmmount.holders(self.image))


if __name__ == "__main__":
    unittest.main()
