#!/usr/bin/env python3
"""Runs the examples of the README and the man pages, from their own text.

    doc_examples.py [--plot=LUMACUT_PLOT] LUMACUT LUMACUT_BATCH MAKE_BITMAP DOC...

A fenced block of the README, or an .EX/.EE block of a man page, says what
it is in its info string (for a man page, a roff comment `.\\" TAG` on the
line before .EX):

    sh run             run here, with sh -e
    python run         run here, with python3
    sh ci-step         something CI does another way (the build, the tests)
    sh ci-wine         the Windows suite under Wine, which CI's Wine stage runs
    sh ci-wine-932     that suite at code page 932, which CI's next stage runs
    sh skip: REASON    not run, for the reason given
    text, ...          not a command: not run

A shell or Python block without one of those tags fails the test, and so
does a fenced block with no info string at all.

The runnable blocks of each document run in order, in one scratch folder
that holds sample bitmaps (scans/*.bmp, photo.bmp, eight-bit.bmp, in.png),
a profile (line.csv, column.csv) and a job list (jobs.txt), with lumacut and
lumacut-batch first on PATH. Each block must exit with status 0 and write
nothing to standard error (a warning fails it too), and every cut it asked
for, whether of lumacut or of a lumacut-batch job, must have succeeded and
left the profile byte for byte as lumacut run directly with the same
arguments writes it.

Exits 77 (skipped) when a block needs a program or Python module that is
not installed, naming the Debian packages.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ARGS = sys.argv[1:]
# --plot=SCRIPT puts lumacut-plot on PATH too, for the examples of its page.
PLOT = os.path.abspath(ARGS.pop(0).split("=", 1)[1]) if ARGS and ARGS[0].startswith("--plot=") else None
LUMACUT, BATCH, MAKE_BITMAP = (os.path.abspath(a) for a in ARGS[0:3])
DOCS = [os.path.abspath(a) for a in ARGS[3:]]
SKIP = 77
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"

# What a block may need that a Debian system may lack: a pattern in the
# block's text, how to tell it is there, and the package that brings it.
NEEDS = [
    (r"\bgnuplot\b|\blumacut-plot\b", ("program", "gnuplot"), "gnuplot-nox"),
    (r"\bconvert\b", ("program", "convert"), "imagemagick"),
    (r"\bparallel\b", ("program", "parallel"), "parallel"),
    (r"\bRscript\b", ("program", "Rscript"), "r-base-core"),
    (r"\bpython3\b|^python$", ("program", "python3"), "python3"),
    (r"\bimport numpy\b", ("module", "numpy"), "python3-numpy"),
    (r"\bimport pandas\b", ("module", "pandas"), "python3-pandas"),
    (r"\bfrom PIL\b", ("module", "PIL"), "python3-pil"),
]

ROFF_ESCAPES = {"-": "-", "(aq": "'", "(dq": '"', "(rs": "\\", "e": "\\", "(ti": "~", "(ha": "^",
                "(ga": "`", "&": "", " ": " ", "(mu": "\u00d7", "(bu": "\u2022"}


class Block:
    def __init__(self, doc, line, tag, text):
        self.doc, self.line, self.tag, self.text = doc, line, tag.strip(), text

    def where(self):
        return "%s:%d" % (os.path.basename(self.doc), self.line)

    def kind(self):
        """run, ci-step, skip or text; raises ValueError for a block whose
        tag does not say."""
        words = self.tag.split(None, 1)
        if not words:
            raise ValueError("a block with no tag: give it one (sh run, sh ci-step, sh skip: REASON, text)")
        if words[0] not in ("sh", "bash", "shell", "console", "python", "python3"):
            return "text"
        rest = words[1].strip() if len(words) > 1 else ""
        if words[0] in ("sh", "python") and rest in ("run", "ci-step"):
            return rest
        if words[0] == "sh" and rest in ("ci-wine", "ci-wine-932"):  # the Windows suite, run by CI's Wine stages
            return "ci-step"
        if words[0] == "sh" and re.fullmatch(r"skip:\s*\S.*", rest):
            return "skip"
        raise ValueError("untagged %s block (%r): tag it %s run, %s ci-step or %s skip: REASON"
                         % (words[0], self.tag, words[0], words[0], words[0]))


def markdown_blocks(doc):
    blocks, fence = [], None
    for number, line in enumerate(open(doc, encoding="utf-8").read().split("\n"), 1):
        if fence is None:
            opened = re.match(r"^(```+|~~~+)(.*)$", line)
            if opened:
                fence, start, tag, body = opened.group(1), number, opened.group(2), []
        elif re.fullmatch(re.escape(fence[0]) + "{%d,}\\s*" % len(fence), line):
            blocks.append(Block(doc, start, tag, "\n".join(body) + "\n"))
            fence = None
        else:
            body.append(line)
    if fence is not None:
        raise ValueError("%s:%d: a fenced block that is never closed" % (doc, start))
    return blocks


def unescape_roff(text, where):
    def one(match):
        escape = match.group(1)
        if escape not in ROFF_ESCAPES:
            raise ValueError("%s: a roff escape this test cannot read: \\%s" % (where, escape))
        return ROFF_ESCAPES[escape]
    return re.sub(r"\\(\(..|\[[^]]*\]|.)", one, text)


def roff_blocks(doc):
    blocks, body = [], None
    lines = open(doc, encoding="utf-8").read().split("\n")
    for number, line in enumerate(lines, 1):
        if line.startswith(".EX"):
            comment = re.match(r'^\.\\"\s*(.*)$', lines[number - 2]) if number > 1 else None
            tag, start, body = comment.group(1) if comment else "", number, []
        elif line.startswith(".EE") and body is not None:
            block = Block(doc, start, tag, "")
            if block.kind() in ("run", "ci-step", "skip"):
                if any(l.startswith((".", "'")) for l in body):
                    raise ValueError("%s: a roff request inside a command block" % block.where())
                block.text = unescape_roff("\n".join(body) + "\n", block.where())
            blocks.append(block)
            body = None
        elif body is not None:
            body.append(line)
    return blocks


def missing_needs(blocks, env):
    missing = []
    for block in blocks:
        for pattern, (how, name), package in NEEDS:
            if not re.search(pattern, block.text, re.M) or package in missing:
                continue
            if how == "program":
                present = shutil.which(name, path=env["PATH"]) is not None
            else:
                python = shutil.which("python3", path=env["PATH"])
                present = python is not None and subprocess.run(
                    [python, "-c", "import " + name], capture_output=True).returncode == 0
            if not present:
                missing.append(package)
    return missing


SHIM = """#!/bin/sh
# Records how it was called, then runs the real program.
log=$(mktemp "$DOC_EXAMPLES_LOG/{name}.XXXXXX")
printf '%s\\0' "$PWD" "$@" > "$log"
"""


def make_shims(folder, log):
    os.makedirs(log)
    with open(os.path.join(folder, "lumacut"), "w") as f:
        f.write(SHIM.format(name="lumacut") + 'exec "%s" "$@"\n' % LUMACUT)
    # The job list is copied on its way in: it may come from a pipe.
    with open(os.path.join(folder, "lumacut-batch"), "w") as f:
        f.write(SHIM.format(name="batch") + 'tee "$log.stdin" | "%s" "$@"\n' % BATCH)
    names = ["lumacut", "lumacut-batch"]
    if PLOT:
        # With the real lumacut: its cut goes to a temporary folder, which is
        # gone once the run is over (the plot's own test checks the profile).
        with open(os.path.join(folder, "lumacut-plot"), "w") as f:
            f.write('#!/bin/sh\nLUMACUT="%s" exec "%s" "$@"\n' % (LUMACUT, PLOT))
        names.append("lumacut-plot")
    for name in names:
        os.chmod(os.path.join(folder, name), 0o755)


def fill_template(pattern, path):
    """GNU parallel's replacement strings, as lumacut-batch --out takes them."""
    name = path.rsplit(b"/", 1)[-1]
    folder = path.rsplit(b"/", 1)[0] or b"/" if b"/" in path else b"."
    def without_ext(p):
        last = p.rsplit(b"/", 1)[-1]
        return p[:len(p) - (len(last) - last.rfind(b"."))] if b"." in last else p
    values = {b"{//}": folder, b"{/.}": without_ext(name), b"{/}": name, b"{.}": without_ext(path), b"{}": path}
    return re.sub(rb"\{//\}|\{/\.\}|\{/\}|\{\.\}|\{\}", lambda m: values[m.group(0)], pattern)


def batch_jobs(args, stdin):
    """The jobs of one lumacut-batch call: each a list of fields."""
    nul, source, i, cut, out, bitmaps = False, None, 0, None, None, []
    while i < len(args):
        arg = args[i]
        if arg in ("--cut",):
            cut = (args[i + 1].encode(), args[i + 2].encode())
            i += 2
        elif arg == "--out":
            out = args[i + 1].encode()
            i += 1
        elif arg in ("--remaining", "--joblog"):
            i += 1
        elif arg.startswith("--") and arg != "--":
            pass  # --tag, --halt
        elif arg.startswith("-") and not arg.startswith("--") and arg != "-":
            flags = arg[1:]
            nul = nul or "0" in flags.split("j")[0]
            if flags.endswith("j"):
                i += 1  # -j N, -qj N
        elif arg == "--":
            pass
        elif cut:
            bitmaps.append(arg.encode())
        elif source is None:
            source = arg
        i += 1
    if cut and not bitmaps:
        data = stdin
        records = data.split(b"\0" if nul else b"\n")
        bitmaps = [r for r in records if r not in (b"", b"\r")]
    if cut:
        pattern = out or b"{.}-" + cut[0] + cut[1] + b".csv"
        return [[path, fill_template(pattern, path), cut[0], cut[1]] for path in bitmaps]
    data = stdin if source in (None, "-") else open(source, "rb").read()
    if nul:
        fields = data.split(b"\0")
        if fields and fields[-1] == b"":
            fields.pop()
        return [fields[k:k + 4] for k in range(0, len(fields), 4)]
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [line.split(b"\t") for line in lines if line not in (b"", b"\r")]


def recorded_cuts(log):
    """Every cut asked for since the last call: (cwd, job fields, who)."""
    cuts = []
    for name in sorted(os.listdir(log), key=lambda n: os.stat(os.path.join(log, n)).st_mtime_ns):
        path = os.path.join(log, name)
        if name.endswith(".stdin"):
            continue
        fields = open(path, "rb").read().split(b"\0")[:-1]
        cwd, args = fields[0].decode(), fields[1:]
        if name.startswith("lumacut."):
            cuts.append((cwd, args, "lumacut"))
        else:
            stdin_path = path + ".stdin"
            stdin = open(stdin_path, "rb").read() if os.path.exists(stdin_path) else b""
            os.chdir(cwd)
            for job in batch_jobs([a.decode() for a in args], stdin):
                cuts.append((cwd, job, "a lumacut-batch job"))
            if os.path.exists(stdin_path):
                os.remove(stdin_path)
        os.remove(path)
    return cuts


def check_cuts(cuts, reference):
    """The last cut of each profile against lumacut run directly."""
    problems, last = [], {}
    for cwd, fields, who in cuts:
        if len(fields) != 4:
            problems.append("%s with %d fields instead of 4: %r" % (who, len(fields), fields))
            continue
        last[os.path.normpath(os.path.join(cwd.encode(), fields[1]))] = (cwd, fields, who)
    for profile, (cwd, fields, who) in last.items():
        expected = os.path.join(reference, "expected.csv")
        if os.path.exists(expected):
            os.remove(expected)
        run = subprocess.run([LUMACUT, fields[0], expected, fields[2], fields[3]], cwd=cwd,
                             stdout=subprocess.DEVNULL)
        shown = b" ".join(fields).decode(errors="replace")
        if run.returncode != 0:
            problems.append("%s fails when lumacut runs it directly (status %d): %s" % (who, run.returncode, shown))
        elif not os.path.isfile(profile):
            problems.append("%s left no profile file: %s" % (who, shown))
        elif open(profile, "rb").read() != open(expected, "rb").read():
            problems.append("%s left a profile that differs from lumacut's: %s" % (who, shown))
    return problems, len(last)


def prepare(scratch):
    """The files the examples work on."""
    bitmaps = {"scans/a.bmp": (120, 40), "scans/b.bmp": (101, 30), "scans/two words/c.bmp": (150, 21),
               "photo.bmp": (160, 90)}
    for name, (width, height) in bitmaps.items():
        os.makedirs(os.path.dirname(os.path.join(scratch, name)) or scratch, exist_ok=True)
        subprocess.run([MAKE_BITMAP, name, str(width), str(height)], cwd=scratch, check=True)
    for profile, axis, index in (("line.csv", "x", "20"), ("column.csv", "x", "120")):
        subprocess.run([LUMACUT, "photo.bmp", profile, axis, index], cwd=scratch, check=True,
                       stdout=subprocess.DEVNULL)
    with open(os.path.join(scratch, "jobs.txt"), "w") as jobs:
        for name, (width, height) in bitmaps.items():
            jobs.write("%s\t%s.x.csv\tx\t%d\n%s\t%s.y.csv\ty\t%d\n" % (name, name, width - 1, name, name, height // 2))
    if shutil.which("convert"):
        subprocess.run(["convert", "-size", "120x40", "gradient:red-blue", "in.png"], cwd=scratch, check=True)
        subprocess.run(["convert", "in.png", "-type", "Palette", "-colors", "64", "bmp3:eight-bit.bmp"],
                       cwd=scratch, check=True)


def main():
    blocks, problems = [], []
    for doc in DOCS:
        try:
            found = roff_blocks(doc) if re.search(r"\.[1-9]$", doc) else markdown_blocks(doc)
            for block in found:
                block.kind()
            blocks.append((doc, found))
        except ValueError as e:
            problems.append("%s: %s" % (os.path.basename(doc), e))
    if problems:
        print("\n".join(problems))
        return 1

    work = tempfile.mkdtemp(prefix="doc-examples.")
    try:
        shims, log = os.path.join(work, "bin"), os.path.join(work, "log")
        os.makedirs(shims)
        make_shims(shims, log)
        env = dict(os.environ, PATH=shims + ":" + SYSTEM_PATH, DOC_EXAMPLES_LOG=log)
        runnable = [b for _, found in blocks for b in found if b.kind() == "run"]
        missing = missing_needs(runnable, env)
        if missing:
            print("skipped: the examples need the Debian packages " + " ".join(missing))
            return SKIP
        counts = {"run": 0, "ci-step": 0, "skip": 0, "text": 0}
        cut_count = 0
        for doc, found in blocks:
            scratch = os.path.join(work, "scratch-" + os.path.basename(doc))
            reference = os.path.join(work, "reference")
            os.makedirs(scratch)
            os.makedirs(reference, exist_ok=True)
            prepare(scratch)
            for block in found:
                kind = block.kind()
                counts[kind] += 1
                if kind != "run":
                    continue
                python = block.tag.startswith("python")
                command = ["python3", "-c", block.text] if python else ["sh", "-e", "-c", block.text]
                print("+ %s (%s)\n%s" % (block.where(), block.tag, block.text), end="", flush=True)
                try:
                    run = subprocess.run(command, cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=300)
                    output, errors, status = run.stdout.decode(errors="replace"), run.stderr, run.returncode
                except subprocess.TimeoutExpired:
                    output, errors, status = "", b"", "a time-out"
                if status != 0:
                    problems.append("%s: exits with %s:\n%s" % (block.where(), status, output))
                if errors:
                    # A warning is a failure too: gnuplot with no terminal it
                    # can draw on, for one, warns and exits with 0.
                    problems.append("%s: writes to standard error:\n%s" % (block.where(), errors.decode(errors="replace")))
                found_problems, checked = check_cuts(recorded_cuts(log), reference)
                cut_count += checked
                problems += ["%s: %s" % (block.where(), p) for p in found_problems]
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)
    if problems:
        print("\n".join(["FAILED:"] + problems))
        return 1
    print("doc examples: %(run)d blocks run, %(ci-step)d done by CI another way, %(skip)d skipped, "
          "%(text)d not commands" % counts + "; %d profiles match lumacut's" % cut_count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
