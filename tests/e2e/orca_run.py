#!/usr/bin/python3
# Runs Debian's Orca with its debug log written line by line, so that a test can read what Orca
# said (its "SPEECH OUTPUT" lines) as soon as it said it; Orca buffers the file otherwise.
# usage: orca_run.py <log file> <orca options...>
import builtins
import runpy
import sys

log = sys.argv[1]
real_open = builtins.open


def open_line_buffered(file, mode="r", *args, **kwargs):
    if file == log and "w" in mode:
        return real_open(file, mode, buffering=1, encoding="utf-8")
    return real_open(file, mode, *args, **kwargs)


builtins.open = open_line_buffered
# Speech stays on in Orca's settings (with it off Orca leaves out the messages it speaks
# without a generator, "selected" among them), but no synthesizer is reached: without the
# Speech Dispatcher client Orca only logs what it would say.
sys.modules["speechd"] = None
sys.argv = ["orca", "--debug-file", log] + sys.argv[2:]
launcher = runpy.run_path("/usr/bin/orca", run_name="orca_launcher")
main = launcher["main"]
# Orca refuses to start while any other process of the user is named "orca" (another suite's
# Orca on this machine, on a desktop of its own); this one minds only its own desktop's bus.
main.__globals__["otherOrcas"] = lambda: []
sys.exit(main())
