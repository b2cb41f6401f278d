#!/usr/bin/env python3
"""Turns message and opcode numbers in sources into their generated names.

    scripts/name-numbers.py [--check] FILE...

For the files given (all C++ sources under the engine folders when none are):

  * a constant of a file's own that holds a message number
        constexpr int kMsgSomething = 40022;
    (or one named kWarn..., kFatal... or kCode... holding a number of five
    digits or more) is removed, and every use of it in the files given becomes the number's
    KQMSG_ name from include/velmora/message_numbers.txt;
  * a dispatch-table entry {163, op_read} becomes {OP_READ, op_read}, by the
    records of runtime/opcode_table.cpp.

A message number missing from the table is listed and its constant kept:
give it a line in message_numbers.txt and run the script again. With
--check nothing is written; the status is 1 when something would change.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ["platform", "runtime", "storage", "locking", "command", "basic", "query", "sqlcatalog",
           "sqlclient", "security", "netservices", "xml", "admin", "hosts", "tools", "tests", "bench",
           "fuzz"]


def message_names():
    names = {}
    for line in (ROOT / "include/velmora/message_numbers.txt").read_text().splitlines():
        m = re.match(r"^(\d+)\s+(\w+)", line)
        if m:
            names[int(m.group(1))] = "KQMSG_" + m.group(2)
    return names


def opcode_names():
    names = {}
    pat = re.compile(r'^\s*\{"([^"]+)",.*\},\s*//\s*(\d+)\s*$')
    for line in (ROOT / "runtime/opcode_table.cpp").read_text().splitlines():
        m = pat.match(line)
        if m:
            names[int(m.group(2))] = re.sub(r"[^A-Za-z0-9_]", "_", "OP_" + m.group(1).upper())
    return names


DEFINITION = re.compile(
    r"^[ \t]*(?:static )?(?:inline )?constexpr int (kMsg\w+|k(?:Warn|Fatal|Code)[A-Z]\w*) = (\d+);[^\n]*\n", re.M)
OPCODE_ENTRY = re.compile(r"\{(\d+), (op_\w+)\}")


def main(argv):
    check = "--check" in argv
    files = [pathlib.Path(a) for a in argv if a != "--check"]
    if not files:
        files = [p for f in FOLDERS for p in (ROOT / f).rglob("*") if p.suffix in (".cpp", ".h")]
    msgs, ops = message_names(), opcode_names()
    texts = {p: p.read_text() for p in files}
    renamed, missing = {}, []
    for p, text in texts.items():
        def drop(m):
            number = int(m.group(2))
            if not m.group(1).startswith("kMsg") and number < 10000:
                return m.group(0)  # a count or a code of its own, not a message number
            if number not in msgs:
                missing.append(f"{p}: {m.group(1)} = {number}")
                return m.group(0)
            renamed[m.group(1)] = msgs[number]
            return ""
        texts[p] = DEFINITION.sub(drop, text)
    use = re.compile(r"(?:velmora::\w+::)?\b(" + "|".join(map(re.escape, renamed)) + r")\b") if renamed else None
    changed = []
    for p, text in texts.items():
        if use:
            text = use.sub(lambda m: renamed[m.group(1)], text)
        if p.parts[-2:] == ("basic", "dispatch.cpp") or "kHandlers" in text:
            text = OPCODE_ENTRY.sub(lambda m: "{%s, %s}" % (ops.get(int(m.group(1)), m.group(1)), m.group(2)), text)
        if text != p.read_text():
            changed.append(p)
            if not check:
                p.write_text(text)
    for c in changed:
        print(("would change " if check else "changed ") + str(c))
    for m in missing:
        print("no line in message_numbers.txt: " + m, file=sys.stderr)
    return 1 if (check and changed) or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
