#!/usr/bin/env python3
"""Runs the examples of a document against the built tools.

    run_examples.py --tool PATH... DOCUMENT
    run_examples.py --list DOCUMENT

An example is a block its document marks (docs/development.md, "Examples
that run"). Markdown: an HTML comment right before a fenced block,

    <!-- example -->                 run it, with the key service running
    <!-- example: no-service -->     run it without (it starts its own)
    <!-- example: skip (REASON) -->  never run; the reason says why

over a ```sh block (a script) or a ```console block (a transcript: lines
starting with "$ " are commands, the others what they print). A ```sh or
```console block without a marker is an error, so no new example goes
untested by oversight. Manual pages: a comment line `.\\" example...` of
the same forms right before the `.nf` block (`.RS` may come between); an
unmarked `.nf` block in the EXAMPLES section is an error.

Each example runs in a scratch folder of its own, made by make_sandbox():
a profile for the key service on 127.0.0.1:9000, sample media, the tools
first on PATH. Absolute paths under /srv/, /shared/ and /var/www/ are
(and /backup/) rewritten into the scratch folder. A script runs under `bash -e -o
pipefail`; a transcript runs its commands in one bash in order, under the
same options, and a command ending in "&" is waited for until every line
the transcript shows after it has appeared in its output. The example
passes when bash exits 0.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SERVICE_PORT = 9000
# Bounds that end a broken example instead of hanging the suite; a working
# one takes a fraction of them.
EXAMPLE_TIMEOUT = 120
WAIT_TIMEOUT = 30

MARKER_MD = re.compile(r"^<!--\s*example(?::\s*(.*?))?\s*-->\s*$")
MARKER_MAN = re.compile(r'^\.\\"\s*example(?::\s*(.*?))?\s*$')
REWRITTEN = ("/srv/", "/shared/", "/var/www/", "/backup/")


class DocumentError(Exception):
    pass


class Example:
    def __init__(self, where, mode, kind, text):
        self.where = where  # "file:line"
        self.mode = mode  # "run", "no-service" or "skip (...)"
        self.kind = kind  # "sh" or "console"
        self.text = text


def parse_mode(raw, where):
    if raw is None or raw == "":
        return "run"
    if raw == "no-service":
        return raw
    if re.fullmatch(r"skip \(.+\)", raw):
        return raw
    raise DocumentError(f"{where}: unknown example marker {raw!r} "
                        "(example, example: no-service, example: skip (REASON))")


def markdown_examples(path, lines):
    examples = []
    pending = None
    i = 0
    while i < len(lines):
        line = lines[i]
        where = f"{path}:{i + 1}"
        marker = MARKER_MD.match(line)
        if marker:
            pending = (parse_mode(marker.group(1), where), where)
            i += 1
            continue
        fence = re.match(r"^```(\w*)\s*$", line)
        if fence:
            kind = fence.group(1)
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            if end == len(lines):
                raise DocumentError(f"{where}: code block never closed")
            if kind in ("sh", "console"):
                if pending is None:
                    raise DocumentError(f"{where}: a ```{kind} block without an example marker")
                examples.append(Example(where, pending[0], kind, "\n".join(lines[i + 1:end]) + "\n"))
            elif pending is not None:
                raise DocumentError(f"{pending[1]}: the marked block is not ```sh or ```console")
            pending = None
            i = end + 1
            continue
        if pending is not None and line.strip():
            raise DocumentError(f"{pending[1]}: an example marker not followed by a code block")
        i += 1
    if pending is not None:
        raise DocumentError(f"{pending[1]}: an example marker not followed by a code block")
    return examples


def unroff(line):
    line = re.sub(r"\\f[BIRP]", "", line)
    for escape, plain in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""),
                          ("\\e", "\\")):
        line = line.replace(escape, plain)
    return line


def man_examples(path, lines):
    examples = []
    pending = None
    section = ""
    i = 0
    while i < len(lines):
        line = lines[i]
        where = f"{path}:{i + 1}"
        if line.startswith(".SH "):
            section = line[4:].strip().strip('"')
        marker = MARKER_MAN.match(line)
        if marker:
            pending = (parse_mode(marker.group(1), where), where)
        elif line.startswith(".nf"):
            end = i + 1
            while end < len(lines) and not lines[end].startswith(".fi"):
                end += 1
            if end == len(lines):
                raise DocumentError(f"{where}: .nf never closed by .fi")
            if pending is not None:
                body = [unroff(x) for x in lines[i + 1:end]]
                kind = "console" if any(x.startswith("$ ") for x in body) else "sh"
                examples.append(Example(where, pending[0], kind, "\n".join(body) + "\n"))
            elif section == "EXAMPLES":
                raise DocumentError(f"{where}: a block in EXAMPLES without an example marker")
            pending = None
            i = end + 1
            continue
        elif pending is not None and line not in (".RS", ".PP") and not line.startswith('.\\"'):
            raise DocumentError(f"{pending[1]}: an example marker not followed by .nf")
        i += 1
    return examples


def examples_of(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    parent = os.path.basename(os.path.dirname(os.path.abspath(path)))
    shown = (parent + "/" if parent in ("docs", "man") else "") + os.path.basename(path)
    if re.search(r"\.\d$", path):
        return man_examples(shown, lines)
    return markdown_examples(shown, lines)


def transcript_script(text, sandbox):
    """The bash script of a transcript: its commands, and after each one put
    in the background, a wait for the lines shown after it."""
    out = []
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
            if lines[i].strip():
                shown.append(lines[i])
            i += 1
        if command.rstrip().endswith("&") and not command.rstrip().endswith("&&"):
            background += 1
            log = os.path.join(sandbox, f"background-{background}.log")
            out.append(command.rstrip()[:-1] + f" > {log} 2>&1 &")
            for expected in shown:
                out.append(f"zorv_wait_for {shell_quote(expected)} {log}")
        else:
            out.append(command)
    return "\n".join(out) + "\n"


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


WAIT_FUNCTION = f"""
zorv_wait_for() {{  # LINE LOG: until LOG holds LINE, at most {WAIT_TIMEOUT} s
  local tries=0
  until grep -qxF -- "$1" "$2" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt {WAIT_TIMEOUT * 10} ]; then
      echo "example: never printed: $1" >&2; cat "$2" >&2; return 1
    fi
    sleep 0.1
  done
}}
"""


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_sandbox(root, tools, shared):
    """A scratch world: HOME with a profile, the key store in
    XDG_DATA_HOME (and a copy as keys.db in the working folder), media in
    the working folder and under srv/ and shared/."""
    os.makedirs(os.path.join(root, "home"))
    os.makedirs(os.path.join(root, "work"))
    os.makedirs(os.path.join(root, "tmp"))
    store_dir = os.path.join(root, "data", "zorv-keyd")
    os.makedirs(store_dir)
    shutil.copy(os.path.join(shared, "keys.db"), os.path.join(store_dir, "keys.db"))
    os.chmod(os.path.join(store_dir, "keys.db"), 0o600)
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
    os.makedirs(os.path.join(root, "backup"))
    shutil.copy(os.path.join(shared, "keys.db"), os.path.join(root, "work", "keys.db"))
    os.chmod(os.path.join(root, "work", "keys.db"), 0o600)
    env = {
        "PATH": tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "TMPDIR": os.path.join(root, "tmp"),
        "LC_ALL": "C.UTF-8",
    }
    return env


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


def start_service(env, root, tools):
    log = open(os.path.join(root, "service.log"), "w+")
    service = subprocess.Popen([os.path.join(tools, "zorv-keyd"), "serve"], env=env,
                               cwd=os.path.join(root, "work"), stdout=log, stderr=log,
                               start_new_session=True)
    expected = f"zorv-keyd: listening on http://127.0.0.1:{SERVICE_PORT}"
    for _ in range(WAIT_TIMEOUT * 10):
        log.seek(0)
        if expected in log.read():
            return service, log
        if service.poll() is not None:
            break
        time.sleep(0.1)
    stop(service)
    log.seek(0)
    raise RuntimeError(f"the key service did not start (port {SERVICE_PORT} taken?):\n{log.read()}")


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
    root = tempfile.mkdtemp(dir=scratch)
    env = make_sandbox(root, tools, shared)
    text = rewrite_paths(example.text, root)
    body = transcript_script(text, root) if example.kind == "console" else text
    script = "set -e -o pipefail\n" + WAIT_FUNCTION + body
    service = None
    try:
        if example.mode == "run":
            service, _ = start_service(env, root, tools)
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
        if service is not None:
            stop(service)
    return status, output.decode(errors="replace"), script


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", action="append", default=[],
                        help="a tool to put first on the examples' PATH (repeated)")
    parser.add_argument("--list", action="store_true", help="only list the examples")
    parser.add_argument("document")
    args = parser.parse_args()

    try:
        examples = examples_of(args.document)
    except DocumentError as e:
        print(f"FAIL: {e}")
        return 1
    if args.list:
        for e in examples:
            print(f"{e.where}: {e.mode}")
        return 0

    failures = 0
    for example in examples:
        if example.mode.startswith("skip"):
            print(f"skipped: {example.where}: {example.mode}")
    runnable = [e for e in examples if not e.mode.startswith("skip")]
    if not runnable:
        print(f"no example to run, {len(examples)} not run")
        return 0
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
                print(f"FAIL: {example.where}: status {status}\n--- script\n{script}"
                      f"--- output\n{output}---")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    ran = len(runnable)
    print(f"{ran - failures} of {ran} examples passed, {len(examples) - ran} not run")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
