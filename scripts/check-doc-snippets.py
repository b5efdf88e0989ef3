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
tests/install/ and tests/braced_args/ must be shown by some page. Without arguments the script checks
every page and exits with 1 when it reported a difference; with --write it rewrites
the blocks from the files instead.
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
SHOWN_FROM = ("examples", "tests/install", "tests/braced_args")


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

        new = MARKER.sub(replace, text)
        if write and new != text:
            page.write_text(new)
            print(f"rewrote {page.relative_to(ROOT)}")
    for source in region_files():
        path = str(source.relative_to(ROOT))
        for name in re.findall(rf"^[ \t]*{COMMENT} docs:begin (\S+)$", source.read_text(), re.M):
            if (path, name) not in seen:
                print(f"{path}: region '{name}' is shown by no page (README.md or docs/)", file=sys.stderr)
                failed = True
    if not failed:
        print(f"check-doc-snippets: {shown} snippet(s) match their files")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
