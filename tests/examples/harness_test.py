#!/usr/bin/env python3
"""Tests run_examples.py itself: small documents, each with what the runner
must answer (its exit status and a line it prints), so that a block it
would pass over, or a transcript it would not compare, fails here.

    harness_test.py --tool PATH...   (the tools run_examples.py takes)
"""

import os
import subprocess
import sys
import tempfile

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_examples.py")
FENCE = "```"


def md(kind, body, marker="<!-- example: no-service -->"):
    return f"Some text.\n\n{marker}\n{FENCE}{kind}\n{body}{FENCE}\n"


# (what, document name, document, exit status, a line the runner prints)
CASES = [
    ("a transcript that matches", "doc.md",
     md("console", "$ echo hello\nhello\n"), 0, "1 of 1 examples passed"),
    ("a transcript showing other output", "doc.md",
     md("console", "$ echo hello\nhullo\n"), 1, "+hello"),
    ("a command that prints what the transcript does not show", "doc.md",
     md("console", "$ echo hello\n$ true\n"), 1, "+hello"),
    ("a leading blank line is compared", "doc.md",
     md("console", "$ printf 'x\\n'\n\nx\n"), 1, "the transcript shows other output"),
    ("trailing blank lines are not", "doc.md",
     md("console", "$ printf 'x\\n\\n\\n'\nx\n\n"), 0, "1 of 1 examples passed"),
    ("the placeholder within a line", "doc.md",
     md("console", "$ echo key q1w2e3==\nkey [...]==\n"), 0, "1 of 1 examples passed"),
    ("the placeholder within a line stays within it", "doc.md",
     md("console", "$ printf 'key q1\\nw2\\n'\nkey [...]\n"), 1, "+w2"),
    ("the placeholder as a line", "doc.md",
     md("console", "$ printf 'a\\nb\\nc\\nd\\n'\na\n[...]\nd\n"), 0, "1 of 1 examples passed"),
    ("a background command's lines are waited for", "doc.md",
     md("console", "$ (sleep 0.3; echo 'ready on 4711') &\nready on [...]\n$ echo next\nnext\n"),
     0, "1 of 1 examples passed"),
    ("a failing command ends a transcript", "doc.md",
     md("console", "$ false\n$ echo after\nafter\n"), 1, "FAIL: doc.md:4"),
    ("a bash block runs", "doc.md", md("bash", "exit 3\n"), 1, "FAIL: doc.md:4"),
    ("a sh block runs", "doc.md", md("sh", "test -f media/a.mp4\n"), 0, "1 of 1 examples passed"),
    ("an unmarked bash block", "doc.md", md("bash", "true\n", marker=""), 1,
     "a ```bash block without an example marker"),
    ("a block of no language", "doc.md", md("", "true\n", marker=""), 1,
     "a ``` block: fence a script"),
    ("a block of another language", "doc.md", md("python", "pass\n", marker=""), 1,
     "a ```python block"),
    ("a fence with more than its language", "doc.md", md("bash title", "exit 3\n"), 1,
     "FAIL: doc.md:4"),
    ("a transcript with output before its first command", "doc.md",
     md("console", "hello\n$ echo hello\nhello\n"), 1,
     "doc.md:4: a transcript that does not start with a command"),
    ("an indented code block", "doc.md", "Some text.\n\n    zorv-pkg movie.mp4\n", 1,
     "doc.md:3: an indented code block"),
    ("indented lines of a list item are no code block", "doc.md",
     "- an item\n\n    still the item\n", 0, "0 of 0 examples passed, 0 skipped, 0 text blocks"),
    ("a text block is counted, never run", "doc.md", md("text", "exit 3\n", marker=""), 0,
     "0 of 0 examples passed, 0 skipped, 1 text blocks"),
    ("a marker over a text block", "doc.md", md("text", "exit 3\n"), 1,
     "a marker over a ```text block"),
    ("a marker over nothing", "doc.md", "<!-- example -->\n\nSome text.\n", 1,
     "an example marker not followed by a code block"),
    ("an unknown marker", "doc.md", md("sh", "true\n", marker="<!-- example: maybe -->"), 1,
     "unknown example marker 'maybe'"),
    ("only skipped examples", "doc.md",
     md("sh", "exit 3\n", marker="<!-- example: skip (a cluster) -->"), 77,
     "skipped: doc.md:4: skip (a cluster)"),
    ("a flaky service that was never asked", "doc.md",
     md("sh", "true\n", marker="<!-- example: flaky-service -->"), 1,
     "no key request was made, so none was refused"),
    ("an unmarked block of a manual page", "tool.1",
     ".TH TOOL 1\n.SH DESCRIPTION\n.nf\nzorv-pkg movie.mp4\n.fi\n", 1,
     "tool.1:3: a .nf block without a marker"),
    ("a text block of a manual page", "tool.1",
     '.TH TOOL 1\n.SH REPORT\n.\\" text\n.nf\n{"x":1}\n.fi\n', 0,
     "0 of 0 examples passed, 0 skipped, 1 text blocks"),
    ("a transcript of a manual page", "tool.1",
     '.TH TOOL 1\n.SH EXAMPLES\n.RS\n.\\" example: no-service\n.nf\n$ echo \\-n x\nx\n.fi\n', 0,
     "1 of 1 examples passed"),
]


def main():
    tools = sys.argv[1:]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="zorv-harness.") as scratch:
        for what, name, document, status, line in CASES:
            path = os.path.join(scratch, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(document)
            result = subprocess.run([sys.executable, RUNNER, *tools, path],
                                    capture_output=True, text=True)
            printed = result.stdout + result.stderr
            if result.returncode != status or line not in printed:
                failures += 1
                print(f"FAIL: {what}: status {result.returncode}, expected {status} and a line "
                      f"with {line!r}\n--- document\n{document}--- printed\n{printed}---")
            else:
                print(f"ok: {what}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
