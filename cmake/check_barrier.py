#!/usr/bin/env python3
"""Holds every exported C function of a shared library to the exception barrier.

    check_barrier.py --nm NM --library LIB --sources DIR... [--forwarder MACRO...]
                     [--clang-tidy EXE --build-dir DIR]

The exported functions are read from the library itself (nm -D). Each must be defined once in
the sources, either as the barrier (its body the one statement `return ...guarded(...);`) or with
a comment above it, or above the `extern "C" {` block that holds it, that says "Cannot throw:"
and why. A function made by a forwarding macro counts as defined where the macro is, and the
macro needs the same comment. With --clang-tidy, clang-tidy's bugprone-exception-escape then looks
at every one of them, so that a throw that can be seen from the definition fails the check too
(it never counts std::bad_alloc, and calls it cannot see into count as not throwing: the first
rule is the one that keeps out-of-memory at the barrier).
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

MARK = "Cannot throw:"


def exported_functions(nm, library):
    out = subprocess.run([nm, "-D", "--defined-only", library], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        # Code only (the name types and identifiers are data), and C names only: the C++
        # interface of the platform layer is not a C boundary.
        if len(parts) == 3 and parts[1] in "TW" and not parts[2].startswith("_Z"):
            names.add(parts[2].split("@")[0])
    return names


def strip_comments_and_strings(text):
    """The text with comments, strings and characters blanked out, lengths and lines kept."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text,
                  flags=re.S)


def matching(code, i, open_ch, close_ch):
    depth = 0
    for j in range(i, len(code)):
        if code[j] == open_ch:
            depth += 1
        elif code[j] == close_ch:
            depth -= 1
            if depth == 0:
                return j
    return -1


def comment_above(lines, index):
    """The comment lines directly above line index (0-based), joined."""
    text = []
    k = index - 1
    while k >= 0 and lines[k].strip().startswith(("//", "/*", "*")):
        text.insert(0, lines[k].strip())
        k -= 1
    return " ".join(text)


def marked(lines, code_lines, index):
    if MARK in comment_above(lines, index):
        return True
    # The enclosing extern "C" block, if any: the nearest opening above without its closing.
    depth = 0
    for k in range(index - 1, -1, -1):
        stripped = code_lines[k].strip()
        if stripped.startswith("}") and 'extern "C"' in lines[k]:
            depth += 1
        elif lines[k].strip() == 'extern "C" {':
            if depth == 0:
                return MARK in comment_above(lines, k)
            depth -= 1
    return False


def is_barrier(body):
    """The body is the one statement `return [ns::]guarded(...);`."""
    m = re.match(r"\s*return\s+(?:[\w:]+::)?guarded\s*\(", body)
    if not m:
        return False
    close = matching(body, m.end() - 1, "(", ")")
    return close > 0 and body[close + 1:].strip() == ";"


def definitions(path, names, forwarders):
    """(name, line, verdict) for each definition of an exported name in path."""
    text = open(path, encoding="utf-8").read()
    code = strip_comments_and_strings(text)
    lines, code_lines = text.split("\n"), code.split("\n")
    found = []
    for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", code):
        name = m.group(1)
        line_start = code.rfind("\n", 0, m.start()) + 1
        head = code[line_start:m.start()]
        line = code.count("\n", 0, m.start())
        if name in forwarders and head.strip() == "":
            close = matching(code, m.end() - 1, "(", ")")
            inner = code[m.end():close]
            first = inner.split(",", 1)[0].strip()
            if first in names:
                define = re.search(r"^#define\s+" + name + r"\b", code, re.M)
                define_line = code.count("\n", 0, define.start()) if define else None
                ok = define_line is not None and MARK in comment_above(lines, define_line)
                found.append((first, line + 1, "forwarder" if ok else "unmarked forwarder"))
            continue
        if name not in names or head.strip() == "" or re.search(r"[=.>]|return|\bif\b", head):
            continue
        close = matching(code, m.end() - 1, "(", ")")
        rest = code[close + 1:].lstrip()
        if rest.startswith("noexcept"):
            rest = rest[len("noexcept"):].lstrip()
        if not rest.startswith("{"):
            continue  # a declaration
        body_open = code.index("{", close)
        body_close = matching(code, body_open, "{", "}")
        if is_barrier(code[body_open + 1:body_close]):
            verdict = "barrier"
        elif marked(lines, code_lines, line):
            verdict = "marked"
        else:
            verdict = "outside"
        found.append((name, line + 1, verdict))
    return found


def run_clang_tidy(clang_tidy, build_dir, files, names):
    config = ("{Checks: '-*,bugprone-exception-escape', WarningsAsErrors: '*', CheckOptions: "
              "[{key: bugprone-exception-escape.FunctionsThatShouldNotThrow, value: '%s'}]}"
              % ",".join(sorted(names)))

    def one(path):
        r = subprocess.run([clang_tidy, "-p", build_dir, "--quiet", "--config=" + config, path],
                           capture_output=True, text=True)
        return path, r.returncode, r.stdout + r.stderr

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        for path, rc, out in pool.map(one, sorted(files)):
            if rc != 0:
                failed.append(path)
                print(out)
    return failed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nm", default="nm")
    p.add_argument("--library", required=True)
    p.add_argument("--sources", nargs="+", required=True)
    p.add_argument("--forwarder", nargs="*", default=[])
    p.add_argument("--clang-tidy")
    p.add_argument("--build-dir")
    a = p.parse_args()

    names = exported_functions(a.nm, a.library)
    if not names:
        sys.exit("%s exports no functions" % a.library)
    where = {}
    for d in a.sources:
        for f in sorted(os.listdir(d)):
            if f.endswith(".cpp"):
                path = os.path.join(d, f)
                for name, line, verdict in definitions(path, names, set(a.forwarder)):
                    where.setdefault(name, []).append((path, line, verdict))

    problems = []
    for name in sorted(names):
        defs = where.get(name, [])
        if len(defs) != 1:
            problems.append("%s: %d definitions found %s" % (name, len(defs), defs))
        elif defs[0][2] not in ("barrier", "marked", "forwarder"):
            path, line, verdict = defs[0]
            problems.append("%s:%d: %s is %s the barrier and not marked '%s'"
                            % (path, line, name, verdict, MARK))
    for problem in problems:
        print(problem)
    counts = {}
    for defs in where.values():
        for _, _, verdict in defs:
            counts[verdict] = counts.get(verdict, 0) + 1
    print("%s: %d exported functions: %s" % (os.path.basename(a.library), len(names), counts))

    if a.clang_tidy:
        files = {d[0] for defs in where.values() for d in defs}
        problems += run_clang_tidy(a.clang_tidy, a.build_dir, files, names)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
