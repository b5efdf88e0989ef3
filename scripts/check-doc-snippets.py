#!/usr/bin/env python3
"""Keeps the code shown in README.md and the pages of docs/ equal to the programs the
tests build.

A page shows a part of a file as a marker line followed by a fenced block:

    <!-- snippet: examples/redis.cpp run -->
    ```cpp
    ...
    ```

The block must hold, unchanged but for the common indentation, the lines between
`// docs:begin run` and `// docs:end run` of that file (`# docs:begin run` and
`# docs:end run` in CMake files and shell scripts), and every such region of the files under examples/,
tests/install/, tests/braced_args/ and tests/pages/ must be shown by some page. Without arguments the script checks
every page and exits with 1 when it reported a difference; with --write it rewrites
the blocks from the files instead.

Every C++ block of the pages is such a part (docs/backends.md aside: its blocks sketch
files of a new back end inside the tree). The programs of tests/pages/ hold the code of
the pages: each starts with its region `setup`, which its page shows once, as its first
C++ block (headers, aliases, `using` lines), and outside its regions it brings in no name of the library before its last
region ends (no `using`, no namespace alias, no include in quotes but
tests/pages/page_support.hpp), so a block pasted with what its page shows compiles as the
program does.
"""
import pathlib
import re
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
MARKER = re.compile(r"^<!-- snippet: (\S+) (\S+) -->\n```(\w*)\n(.*?)^```\n", re.M | re.S)
# The comment that opens a region's marker lines: "//" in C++, "#" in CMake and shell.
COMMENT = r"(?://|#)"
# Where every region must be shown by a page.
SHOWN_FROM = ("examples", "tests/install", "tests/braced_args", "tests/pages")
# Pages whose C++ blocks may be sketches rather than parts of a compiled file.
SKETCHES = ("docs/backends.md",)
REGION_LINE = re.compile(rf"^[ \t]*{COMMENT} docs:(begin|end) (\S+)$")
# What brings in names of the library: a using line, a namespace alias, or an include in
# quotes (the library's headers, or a test header that includes them), but for the one
# header of the pages' programs that brings none.
NAMES_IN = re.compile(r'^[ \t]*(using\b|namespace\s+\w+\s*=|#[ \t]*include[ \t]*"(?!pages/page_support\.hpp"))')


def region(path: str, name: str) -> str:
    text = (ROOT / path).read_text()
    found = re.search(rf"^[ \t]*{COMMENT} docs:begin {re.escape(name)}\n(.*?)^[ \t]*{COMMENT} docs:end {re.escape(name)}\n",
                      text, re.M | re.S)
    if not found:
        raise SystemExit(f"{path}: no region '{name}' (docs:begin {name} ... docs:end {name})")
    return textwrap.dedent(found.group(1))


def pages() -> list:
    return [ROOT / "README.md"] + sorted((ROOT / "docs").rglob("*.md"))


def region_files() -> list:
    files = []
    for folder in SHOWN_FROM:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.is_file() and (path.suffix in (".cpp", ".hpp", ".cmake", ".sh") or path.name == "CMakeLists.txt"):
                files.append(path)
    return files


def unshown_cpp_blocks(page: pathlib.Path, text: str) -> list:
    """The C++ blocks of a page that no snippet marker introduces."""
    if str(page.relative_to(ROOT)) in SKETCHES:
        return []
    problems = []
    inside = False
    lines = text.split("\n")
    for number, line in enumerate(lines):
        if not line.startswith("```"):
            continue
        if inside:
            inside = False
            continue
        inside = True
        if line.strip() == "```cpp" and not (number > 0 and lines[number - 1].startswith("<!-- snippet: ")):
            problems.append(f"{page.relative_to(ROOT)}:{number + 1}: a C++ block that is not a region of a compiled"
                            f" file (put it in tests/pages/ and mark it <!-- snippet: FILE REGION -->)")
    return problems


def names_outside_regions(source: pathlib.Path) -> list:
    """Lines of a page's program that bring in names of the library outside its regions,
    before its last region ends."""
    lines = source.read_text().split("\n")
    last_end = max((n for n, line in enumerate(lines) if (m := REGION_LINE.match(line)) and m.group(1) == "end"),
                   default=-1)
    problems = []
    depth = 0
    for number, line in enumerate(lines[:last_end]):
        m = REGION_LINE.match(line)
        if m:
            depth += 1 if m.group(1) == "begin" else -1
            continue
        if depth == 0 and NAMES_IN.match(line):
            problems.append(f"{source.relative_to(ROOT)}:{number + 1}: brings in names of the library outside the"
                            f" regions its page shows: {line.strip()}")
    return problems


def main() -> int:
    write = "--write" in sys.argv[1:]
    failed = False
    shown = 0
    seen = set()
    for page in pages():
        text = page.read_text()

        def replace(match: re.Match) -> str:
            nonlocal failed, shown
            shown += 1
            path, name, lang, body = match.groups()
            seen.add((path, name))
            wanted = region(path, name)
            if body != wanted and not write:
                print(f"{page.relative_to(ROOT)}: the code shown from {path} ({name}) differs from the file;"
                      f" run scripts/check-doc-snippets.py --write", file=sys.stderr)
                failed = True
            return f"<!-- snippet: {path} {name} -->\n```{lang}\n{wanted}```\n"

        for problem in unshown_cpp_blocks(page, text):
            print(problem, file=sys.stderr)
            failed = True
        # A page of tests/pages/ shows its program's setup first, before any block needs it.
        shown_here = [(m.group(1), m.group(2)) for m in MARKER.finditer(text) if m.group(3) == "cpp"]
        if any(path.startswith("tests/pages/") for path, _ in shown_here) and \
                (not shown_here[0][0].startswith("tests/pages/") or shown_here[0][1] != "setup"):
            print(f"{page.relative_to(ROOT)}: its first C++ block must be the setup region of its program under"
                  f" tests/pages/ (shown once, before the blocks that need it)", file=sys.stderr)
            failed = True
        new = MARKER.sub(replace, text)
        if write and new != text:
            page.write_text(new)
            print(f"rewrote {page.relative_to(ROOT)}")
    for source in region_files():
        path = str(source.relative_to(ROOT))
        if path.startswith("tests/pages/") and path.endswith("_test.cpp"):
            for problem in names_outside_regions(source):
                print(problem, file=sys.stderr)
                failed = True
        for name in re.findall(rf"^[ \t]*{COMMENT} docs:begin (\S+)$", source.read_text(), re.M):
            if (path, name) not in seen:
                print(f"{path}: region '{name}' is shown by no page (README.md or docs/)", file=sys.stderr)
                failed = True
    if not failed:
        print(f"check-doc-snippets: {shown} snippet(s) match their files")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
