#!/usr/bin/env python3
"""Runs the examples of a document against the built tools.

    run_examples.py --tool PATH... DOCUMENT
    run_examples.py --list DOCUMENT

Every code block of a document is accounted for: it runs as an example, it
is marked as one that cannot run in a test, or it is declared text. Nothing
is passed over in silence.

Markdown. A fenced block is one of

    ```sh, ```bash   a script
    ```console       a transcript: lines starting with "$ " are commands,
                     the others what they print
    ```text          not a command (a synopsis, a sample of output, a
                     file): never run, and needs no marker

A script or a transcript needs a marker, an HTML comment right before it:

    <!-- example -->                 run it, with the key service running
    <!-- example: no-service -->     run it without one, and without keys.db
                                     in the working folder (it makes its own)
    <!-- example: packaged -->       run it with the key service, src/ and
                                     list in the working folder, and out/
                                     made by `zorv-batch run list --root src
                                     --out out`
    <!-- example: flaky-service -->  run it with a key service that refuses
                                     its first key request (503), as one
                                     being restarted would; the example must
                                     mend what that fails, and the refusal
                                     must have happened
    <!-- example: skip (REASON) -->  never run; the reason says why it
                                     cannot run in a test

A fenced block of any other kind (no language included), an indented code
block, and a marker that no script or transcript follows are errors.

Manual pages. Every .nf (or .EX) block has a comment line right before it
(.RS, .PP and other comments may come between): `.\\" example` in the
forms above (`.\\" example: skip (REASON)`, ...), or `.\\" text` for what is
not a command. A block with a line starting with "$ " is a transcript, any
other a script. An unmarked block is an error.

Each example runs in a scratch folder of its own, made by make_sandbox(): a
profile for the key service on 127.0.0.1:9000, sample media, the tools
first on PATH. Absolute paths under /srv/, /shared/, /var/www/ and /backup/
are rewritten into the scratch folder. A script runs under `bash -e -o
pipefail` and passes when bash exits 0.

A transcript runs its commands in one bash in order, under the same
options, and each command's output (standard output and error together, as
a terminal shows them) must be what the transcript shows after it, line for
line. "[...]" (PLACEHOLDER) stands for what differs from run to run (a
key, a time): within a line, for any text; as a line of its own, for any
number of lines, none included. Blanks at the end of a line, and blank lines at the end of
the output, are not compared. A command ending in "&" runs in the
background: each line the transcript shows after it must appear in its
output (waited for), among any others. The transcript passes when bash
exits 0 and every output matches.

The summary counts every block: examples run, skipped, and text. A
document whose examples are all skipped exits with SKIPPED (CTest reports
the case as skipped); one with an example that fails, or with a block that
breaks these rules, exits 1.
"""

import argparse
import difflib
import http.client
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PLACEHOLDER = "[...]"
SKIPPED = 77
SERVICE_PORT = 9000
# Bounds that end a broken example instead of hanging the suite; a working
# one takes a fraction of them.
EXAMPLE_TIMEOUT = 120
WAIT_TIMEOUT = 30

MARKER_MD = re.compile(r"^\s*<!--\s*example(?::\s*(.*?))?\s*-->\s*$")
MARKER_MAN = re.compile(r'^\.\\"\s*example(?::\s*(.*?))?\s*$')
TEXT_MAN = re.compile(r'^\.\\"\s*text\s*$')
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")
LIST_ITEM = re.compile(r"^\s*([-*+]|\d+[.)])\s")
SCRIPT_KINDS = ("sh", "bash")
MODES = ("run", "no-service", "packaged", "flaky-service")
REWRITTEN = ("/srv/", "/shared/", "/var/www/", "/backup/")


class DocumentError(Exception):
    pass


class Example:
    def __init__(self, where, mode, kind, text):
        self.where = where  # "file:line"
        self.mode = mode  # one of MODES, or "skip (...)"
        self.kind = kind  # "script" or "console"
        self.text = text


class Blocks:
    """What a document holds: its examples, and how many blocks are text."""

    def __init__(self):
        self.examples = []
        self.text = 0


def parse_mode(raw, where):
    if raw is None or raw == "":
        return "run"
    if raw in MODES[1:]:
        return raw
    if re.fullmatch(r"skip \(.+\)", raw):
        return raw
    raise DocumentError(f"{where}: unknown example marker {raw!r} (example, example: "
                        + ", example: ".join(MODES[1:]) + ", example: skip (REASON))")


def example_of(where, mode, kind, body):
    if kind == "console":
        first = next((x for x in body if x.strip()), "")
        if not first.startswith("$ "):
            raise DocumentError(f"{where}: a transcript that does not start with a command "
                                "(a line starting with \"$ \")")
    return Example(where, mode, kind, "\n".join(body) + "\n")


def markdown_blocks(path, lines):
    blocks = Blocks()
    pending = None  # (mode, where) of a marker waiting for its block
    in_list = False
    previous_blank = True
    i = 0
    while i < len(lines):
        line = lines[i]
        where = f"{path}:{i + 1}"
        marker = MARKER_MD.match(line)
        fence = FENCE.match(line)
        if fence and fence.group(2)[0] == "`" and "`" in fence.group(3):
            fence = None  # inline code at the start of a line, not a fence
        if marker:
            pending = (parse_mode(marker.group(1), where), where)
        elif fence:
            indent, mark, info = fence.groups()
            kind = info.split()[0] if info.split() else ""
            end = i + 1
            while end < len(lines) and not re.match(
                    r"^\s*" + re.escape(mark[0]) + "{" + str(len(mark)) + r",}\s*$", lines[end]):
                end += 1
            if end == len(lines):
                raise DocumentError(f"{where}: code block never closed")
            body = [x[len(indent):] if x.startswith(indent) else x.lstrip()
                    for x in lines[i + 1:end]]
            if kind in SCRIPT_KINDS or kind == "console":
                if pending is None:
                    raise DocumentError(f"{where}: a ```{kind} block without an example marker")
                blocks.examples.append(example_of(where, pending[0],
                                                  "console" if kind == "console" else "script",
                                                  body))
            elif kind == "text":
                if pending is not None:
                    raise DocumentError(f"{pending[1]}: a marker over a ```text block")
                blocks.text += 1
            else:
                raise DocumentError(
                    f"{where}: a ```{kind} block: fence a script as ```sh or ```bash, a "
                    "transcript as ```console (each with its example marker), and what is "
                    "not a command as ```text")
            pending = None
            in_list = False
            previous_blank = False
            i = end + 1
            continue
        elif line.strip():
            if pending is not None:
                raise DocumentError(f"{pending[1]}: an example marker not followed by a code block")
            if LIST_ITEM.match(line):
                in_list = True
            elif not line.startswith(" "):
                in_list = False
            # Four spaces or a tab after a blank line, outside a list, start
            # an indented code block: nothing could mark it.
            if previous_blank and not in_list and re.match(r"^( {4}|\t)", line):
                raise DocumentError(
                    f"{where}: an indented code block: fence it, as ```text when it is not a "
                    "command, or as an example (```sh, ```console) with its marker")
        previous_blank = not line.strip()
        i += 1
    if pending is not None:
        raise DocumentError(f"{pending[1]}: an example marker not followed by a code block")
    return blocks


def unroff(line):
    line = re.sub(r"\\f[BIRP]", "", line)
    for escape, plain in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""),
                          ("\\e", "\\")):
        line = line.replace(escape, plain)
    return line


def man_blocks(path, lines):
    blocks = Blocks()
    pending = None  # (mode or "text", where)
    i = 0
    while i < len(lines):
        line = lines[i]
        where = f"{path}:{i + 1}"
        marker = MARKER_MAN.match(line)
        if marker:
            pending = (parse_mode(marker.group(1), where), where)
        elif TEXT_MAN.match(line):
            pending = ("text", where)
        elif line.startswith((".nf", ".EX")):
            closing = ".fi" if line.startswith(".nf") else ".EE"
            end = i + 1
            while end < len(lines) and not lines[end].startswith(closing):
                end += 1
            if end == len(lines):
                raise DocumentError(f"{where}: {line.split()[0]} never closed by {closing}")
            if pending is None:
                raise DocumentError(f"{where}: a {line.split()[0]} block without a marker "
                                    '(.\\" example..., or .\\" text for what is not a command)')
            if pending[0] == "text":
                blocks.text += 1
            else:
                body = [unroff(x) for x in lines[i + 1:end]]
                kind = "console" if any(x.startswith("$ ") for x in body) else "script"
                blocks.examples.append(example_of(where, pending[0], kind, body))
            pending = None
            i = end + 1
            continue
        elif pending is not None and line not in (".RS", ".PP") and not line.startswith('.\\"'):
            raise DocumentError(f"{pending[1]}: a marker not followed by .nf")
        i += 1
    if pending is not None:
        raise DocumentError(f"{pending[1]}: a marker not followed by .nf")
    return blocks


def blocks_of(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    parent = os.path.basename(os.path.dirname(os.path.abspath(path)))
    shown = (parent + "/" if parent in ("docs", "man") else "") + os.path.basename(path)
    if re.search(r"\.\d$", path):
        return man_blocks(shown, lines)
    return markdown_blocks(shown, lines)


# --- transcripts -------------------------------------------------------------

class Check:
    """A command of a transcript and what the transcript shows it prints."""

    def __init__(self, command, shown, output):
        self.command = command
        self.shown = shown
        self.output = output  # the file its output goes to


def trimmed(lines):
    lines = [x.rstrip() for x in lines]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def line_pattern(line):
    return ".*".join(re.escape(part) for part in line.split(PLACEHOLDER))


def matches(shown, printed):
    """Whether the printed lines are what the shown lines say."""
    pattern = "".join(r"(?:.*\n)*" if x == PLACEHOLDER else line_pattern(x) + r"\n"
                      for x in shown)
    return re.fullmatch(pattern, "".join(x + "\n" for x in printed)) is not None


def ere_line(line):
    """A shown line as a POSIX extended regular expression for grep -x."""
    parts = [re.sub(r"([.\[\]()*+?{}|^$\\])", r"\\\1", p) for p in line.split(PLACEHOLDER)]
    return ".*".join(parts)


def transcript_script(text, sandbox):
    """The bash script of a transcript and the checks of its outputs: each
    command in order, its output into a file of its own; after a command put
    in the background, a wait for each line shown after it."""
    out = []
    checks = []
    lines = text.split("\n")
    i = 0
    background = 0
    while i < len(lines):
        line = lines[i]
        if not line.startswith("$ "):
            i += 1
            continue
        command = line[2:]
        while command.endswith("\\") and i + 1 < len(lines):
            i += 1
            command += "\n" + lines[i]
        i += 1
        shown = []
        while i < len(lines) and not lines[i].startswith("$ "):
            shown.append(lines[i])
            i += 1
        shown = trimmed(shown)
        stripped = command.rstrip()
        if stripped.endswith("&") and not stripped.endswith("&&"):
            background += 1
            log = os.path.join(sandbox, f"background-{background}.log")
            out.append(stripped[:-1] + f" > {shell_quote(log)} 2>&1 &")
            for expected in shown:
                if expected and expected != PLACEHOLDER:
                    out.append(f"zorv_wait_for {shell_quote(ere_line(expected))} {shell_quote(log)}")
        else:
            output = os.path.join(sandbox, f"output-{len(checks) + 1}.txt")
            checks.append(Check(command, shown, output))
            out.append(f"{{ {command}\n}} > {shell_quote(output)} 2>&1")
    return "\n".join(out) + "\n", checks


def transcript_mismatches(checks):
    """A text for each command whose output is not what the transcript shows."""
    texts = []
    for check in checks:
        with open(check.output, encoding="utf-8", errors="replace") as f:
            printed = trimmed(f.read().split("\n"))
        if not matches(check.shown, printed):
            diff = "\n".join(difflib.unified_diff(check.shown, printed, "transcript", "printed",
                                                  lineterm="", n=2))
            texts.append(f"$ {check.command}\n{diff}\n")
    return texts


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


WAIT_FUNCTION = f"""
zorv_wait_for() {{  # PATTERN LOG: until a line of LOG is PATTERN, at most {WAIT_TIMEOUT} s
  local tries=0
  until grep -qxE -- "$1" "$2" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt {WAIT_TIMEOUT * 10} ]; then
      echo "example: never printed a line matching $1" >&2; cat "$2" >&2; return 1
    fi
    sleep 0.1
  done
}}
"""


# --- the scratch world -------------------------------------------------------

def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_sandbox(root, tools, shared, example):
    """A scratch world: HOME with a profile, the key store in
    XDG_DATA_HOME (and, but for no-service, a copy as keys.db in the working
    folder), a backup of it in backup/, media in the working folder and
    under srv/ and shared/."""
    os.makedirs(os.path.join(root, "home"))
    os.makedirs(os.path.join(root, "work"))
    os.makedirs(os.path.join(root, "tmp"))
    store_dir = os.path.join(root, "data", "zorv-keyd")
    os.makedirs(store_dir)
    store = os.path.join(shared, "keys.db")
    copies = [os.path.join(store_dir, "keys.db"), os.path.join(root, "backup", "keys.db")]
    if example.mode != "no-service":
        copies.append(os.path.join(root, "work", "keys.db"))
    for copy in copies:
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copy(store, copy)
        os.chmod(copy, 0o600)
    with open(os.path.join(shared, "api-key")) as f:
        api_key = f.read().strip()
    profile = (f"[default]\nid = my-app\nkey = {api_key}\nenv = local\n\n"
               f"[staging]\nid = my-app\nkey = {api_key}\nenv = local\n")
    write(os.path.join(root, "home", ".zorvconfig"), profile.encode(), 0o600)
    media = {"a.mp4": 3000, "b.mp4": 70000, "sub/c.mp4": 1, "sub/d e.mp4": 4096}
    for base in ("work/media", "srv/media", "shared/media"):
        for name, size in media.items():
            write(os.path.join(root, base, name), os.urandom(size))
    for name in ("work/clips/a.mp4", "work/clips/b.mp4", "work/movie.mp4", "work/intro.mp4",
                 "work/feature.mp4"):
        write(os.path.join(root, name), os.urandom(5000))
    for name in ("cert.pem", "key.pem"):
        shutil.copy(os.path.join(shared, name), os.path.join(root, "work", name))
    os.makedirs(os.path.join(root, "var", "www"))
    env = {
        "PATH": tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "TMPDIR": os.path.join(root, "tmp"),
        "LC_ALL": "C.UTF-8",
    }
    return env


def package_tree(env, root, tools):
    """The packaged setting: src/ and its manifest list, packaged into out/."""
    work = os.path.join(root, "work")
    names = ["a.mp4", "b.mp4", "sub/c.mp4"]
    for name in names:
        write(os.path.join(work, "src", name), os.urandom(2000))
    write(os.path.join(work, "list"), "".join(n + "\n" for n in names).encode())
    run_checked([os.path.join(tools, "zorv-batch"), "run", "list", "--root", "src", "--out", "out"],
                env=env, cwd=work)


def run_checked(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: status {result.returncode}\n{result.stderr}")
    return result.stdout


def prepare_shared(shared, tools):
    """What every sandbox copies: a key store with the application my-app,
    its API key, a self-signed certificate for 127.0.0.1."""
    env = dict(os.environ, HOME=shared)
    key = run_checked([os.path.join(tools, "zorv-keyd"), "app", "add", "my-app",
                       "--db", os.path.join(shared, "keys.db")], env=env)
    write(os.path.join(shared, "api-key"), key.encode())
    run_checked(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", os.path.join(shared, "key.pem"),
                 "-out", os.path.join(shared, "cert.pem"), "-days", "2",
                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"])


# --- the key service ---------------------------------------------------------

def start_service(env, root, tools, port):
    """zorv-keyd serve on 127.0.0.1:port (0: a free one); the process and the
    port it listens on."""
    log = open(os.path.join(root, f"service-{port}.log"), "w+")
    service = subprocess.Popen([os.path.join(tools, "zorv-keyd"), "serve",
                                "--listen", f"127.0.0.1:{port}"], env=env,
                               cwd=os.path.join(root, "work"), stdout=log, stderr=log,
                               start_new_session=True)
    listening = re.compile(r"^zorv-keyd: listening on http://127\.0\.0\.1:(\d+)$", re.M)
    for _ in range(WAIT_TIMEOUT * 10):
        log.seek(0)
        found = listening.search(log.read())
        if found:
            return service, int(found.group(1))
        if service.poll() is not None:
            break
        time.sleep(0.1)
    stop(service)
    log.seek(0)
    raise RuntimeError(f"the key service did not start (port {port} taken?):\n{log.read()}")


class FlakyFront(http.server.ThreadingHTTPServer):
    """The local environment's address in front of a zorv-keyd elsewhere:
    the first key request is refused with 503, every other is passed on."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.lock = threading.Lock()
        self.refused = None  # the path of the refused request
        super().__init__(("127.0.0.1", SERVICE_PORT), FlakyHandler)


class FlakyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as zorv-batch's clients use it

    def do_GET(self):
        front = self.server
        with front.lock:
            refuse = front.refused is None and self.path.startswith("/local/cp/")
            if refuse:
                front.refused = self.path
        if refuse:
            self.reply(503, b'{"error":{"name":"ServiceUnavailable",'
                            b'"message":"the service is restarting"}}')
            return
        upstream = http.client.HTTPConnection("127.0.0.1", front.upstream_port, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() == "x-api-key"}
        upstream.request("GET", self.path, headers=headers)
        answer = upstream.getresponse()
        self.reply(answer.status, answer.read())
        upstream.close()

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def stop(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def rewrite_paths(text, root):
    for prefix in REWRITTEN:
        text = re.sub(r"(?<![\w./-])" + re.escape(prefix), root + prefix, text)
    return text


def run_example(example, tools, shared, scratch):
    """Runs one example: its status (0 when it passed, else a number or a
    text), what it printed and the script it ran."""
    root = tempfile.mkdtemp(dir=scratch)
    env = make_sandbox(root, tools, shared, example)
    text = rewrite_paths(example.text, root)
    checks = []
    if example.kind == "console":
        body, checks = transcript_script(text, root)
    else:
        body = text
    script = "set -e -o pipefail\n" + WAIT_FUNCTION + body
    service = None
    front = None
    try:
        if example.mode == "flaky-service":
            service, port = start_service(env, root, tools, 0)
            front = FlakyFront(port)
            threading.Thread(target=front.serve_forever, daemon=True).start()
        elif example.mode != "no-service":
            service, _ = start_service(env, root, tools, SERVICE_PORT)
        if example.mode == "packaged":
            package_tree(env, root, tools)
        process = subprocess.Popen(["bash", "-c", script], env=env, cwd=os.path.join(root, "work"),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            output, _ = process.communicate(timeout=EXAMPLE_TIMEOUT)
            status = process.returncode
        except subprocess.TimeoutExpired:
            status = "timed out"
            output = b""
        finally:
            # Whatever the example left in the background (a key service).
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            process.wait()
    finally:
        if front is not None:
            front.shutdown()
            front.server_close()
        if service is not None:
            stop(service)
    output = output.decode(errors="replace")
    if status == 0:
        mismatches = transcript_mismatches(checks)
        if mismatches:
            status = "the transcript shows other output"
            output += "--- what differs\n" + "".join(mismatches)
        elif front is not None and front.refused is None:
            status = "no key request was made, so none was refused"
    return status, output, script


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", action="append", default=[],
                        help="a tool to put first on the examples' PATH (repeated)")
    parser.add_argument("--list", action="store_true", help="only list the examples")
    parser.add_argument("document")
    args = parser.parse_args()

    try:
        blocks = blocks_of(args.document)
    except DocumentError as e:
        print(f"FAIL: {e}")
        return 1
    examples = blocks.examples
    if args.list:
        for e in examples:
            print(f"{e.where}: {e.mode}")
        print(f"{blocks.text} text blocks")
        return 0

    failures = 0
    skipped = [e for e in examples if e.mode.startswith("skip")]
    for example in skipped:
        print(f"skipped: {example.where}: {example.mode}")
    runnable = [e for e in examples if not e.mode.startswith("skip")]
    if runnable:
        scratch = tempfile.mkdtemp(prefix="zorv-examples.")
        try:
            tools = os.path.join(scratch, "bin")
            os.makedirs(tools)
            for tool in args.tool:
                os.symlink(os.path.abspath(tool), os.path.join(tools, os.path.basename(tool)))
            shared = os.path.join(scratch, "shared")
            os.makedirs(shared)
            prepare_shared(shared, tools)
            for example in runnable:
                status, output, script = run_example(example, tools, shared, scratch)
                if status == 0:
                    print(f"ok: {example.where}")
                else:
                    failures += 1
                    print(f"FAIL: {example.where}: {example.mode}: {status}\n--- script\n{script}"
                          f"--- output\n{output}---")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    ran = len(runnable)
    print(f"{ran - failures} of {ran} examples passed, {len(skipped)} skipped, "
          f"{blocks.text} text blocks")
    if failures:
        return 1
    return SKIPPED if skipped and not runnable else 0


if __name__ == "__main__":
    sys.exit(main())
