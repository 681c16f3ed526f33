"""Count the words, lines and characters of a text file as one JSON object."""

import json
import sys


def count(text):
    lines = text.splitlines()
    longest = max(lines, key=len, default="")
    return {
        "lines": len(lines),
        "words": len(text.split()),
        "characters": len(text),
        "longest_line": longest,
    }


def main(argv):
    if len(argv) != 2:
        print("usage: count_words.py FILE", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as handle:
        print(json.dumps(count(handle.read()), ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
