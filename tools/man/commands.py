#!/usr/bin/env python3
"""The COMMANDS section of a manual page, from the program's own help.

    commands.py PROGRAM OUTPUT

For a program whose --help lists "Commands:", writes a help2man include
file (OUTPUT) with one subsection per command: its usage, description,
arguments and options as tagged paragraphs, from `PROGRAM COMMAND --help`.
The closing paragraphs that every command's help repeats (the exit
statuses) are left out: the main help has them once. A program without commands
gets an empty file.
"""
import re
import subprocess
import sys

COLUMN = 26  # where the help's descriptions start (tools/common/help_format.h)


def help_text(program, *command):
    return subprocess.run([program, *command, "--help"], check=True, capture_output=True, text=True).stdout


def roff(text):
    """Plain text in roff: backslashes and dashes escaped, no line read as a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def commands(main_help):
    block = re.search(r"\nCommands:\n((?:  .*\n)+)", main_help)
    if not block:
        return []
    return [m.group(1) for m in re.finditer(r"^  ([a-z][a-z0-9-]*)", block.group(1), re.M)]


def items(lines):
    """(term, text) of the help's indented items; continuation lines join."""
    found = []
    for line in lines:
        if line.startswith(" " * COLUMN) and found:
            term, text = found[-1]
            found[-1] = (term, (text + " " + line.strip()).strip())
        elif line.startswith("  ") and not line.startswith("   "):
            term, _, text = line[2:].partition("  ")
            found.append((term.strip(), text.strip()))
    return found


def term_roff(term):
    """Option names bold, the value's name italic: \\fB\\-\\-size\\fR \\fIBYTES\\fR."""
    names, _, value = term.partition(" ") if term.startswith("-") else (term, "", "")
    out = "\\fB" + roff(names) + "\\fR"
    return out + (" \\fI" + roff(value) + "\\fR" if value else "")


def without_common_end(text, main_help):
    """`text` less its closing paragraphs that the main help holds too."""
    paragraphs = text.rstrip("\n").split("\n\n")
    while len(paragraphs) > 1 and paragraphs[-1] in main_help:
        paragraphs.pop()
    return "\n\n".join(paragraphs) + "\n"


def command_section(program, command, main_help):
    text = without_common_end(help_text(program, command), main_help)
    lines = text.splitlines()
    usage = lines[0].removeprefix("Usage: ")
    body = lines[1:]
    description = []
    for line in body:
        if line.endswith(":") and not line.startswith(" "):
            break
        description.append(line.strip())
    out = [f'.SS "{program_name(program)} {command}"', ".B " + roff(usage), ".PP", roff(" ".join(description).strip())]
    for term, text in items(body[len(description):]):
        if term.startswith("-h, --help"):
            continue  # every command has it
        out += [".TP", term_roff(term), roff(text)]
    return "\n".join(out) + "\n"


def program_name(program):
    return program.rsplit("/", 1)[-1]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, output = sys.argv[1:]
    main_help = help_text(program)
    names = commands(main_help)
    text = "[>COMMANDS]\n" + "".join(command_section(program, c, main_help) for c in names) if names else ""
    with open(output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
