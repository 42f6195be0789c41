#!/usr/bin/env python3
"""Bash completion of a tool, generated from its own --help.

    generate.py PROGRAM OUTPUT

Reads `PROGRAM --help` and, for a program with commands, `PROGRAM COMMAND
--help` (the layout of tools/common/help_format.h) and writes a completion
script for bash-completion: commands, options (the program's before the
command too, since its commands take them as well), and the values of
options and arguments by the name the help gives them: files for FILE,
BACKUP and IMAGE, folders for DIR, the listed words for a|b|c, nothing to
offer for the others (N, SN, WxH, MM, ...). Built with the program, the
script follows every option the help lists.
"""
import re
import subprocess
import sys

FILES = {"FILE", "BACKUP", "IMAGE"}
DIRS = {"DIR"}


def help_text(program, *command):
    return subprocess.run([program, *command, "--help"], check=True, capture_output=True, text=True).stdout


def items(text, heading):
    """Terms of the indented items under `heading` (up to the next heading)."""
    block = re.search(r"^" + re.escape(heading) + r"[^\n]*:\n((?:  .*\n|\s*\n(?=  ))*)", text, re.M)
    if not block:
        return []
    return [m.group(1) for m in re.finditer(r"^  (\S(?:\S| (?! ))*)", block.group(1), re.M)]


def parse(text):
    """(options {name: value name or None}, arguments [value name])."""
    options = {}
    for heading in re.findall(r"^(\S[^\n]*?)(?: \([^)]*\))?:$", text, re.M):
        if heading in ("Arguments", "Commands", "Exit status", "Environment"):
            continue
        for term in items(text, heading):
            if not term.startswith("-"):
                continue
            tokens = term.split()
            value = next((t for t in tokens if not t.startswith("-")), None)
            for name in (t.rstrip(",") for t in tokens if t.startswith("-")):
                options[name] = value
    arguments = items(text, "Arguments")
    return options, arguments


def value_case(options):
    """`case $prev` arms: what follows each option that takes a value."""
    arms = {"files": [], "dirs": [], "none": []}
    words = {}
    for name, value in sorted(options.items()):
        if value is None:
            continue
        if "|" in value:
            words.setdefault(value.replace("|", " "), []).append(name)
        elif value in FILES:
            arms["files"].append(name)
        elif value in DIRS:
            arms["dirs"].append(name)
        else:
            arms["none"].append(name)
    out = []
    if arms["files"]:
        out.append(f"    {'|'.join(arms['files'])}) _filedir; return ;;")
    if arms["dirs"]:
        out.append(f"    {'|'.join(arms['dirs'])}) _filedir -d; return ;;")
    for choices, names in words.items():
        out.append(f"    {'|'.join(names)}) COMPREPLY=($(compgen -W '{choices}' -- \"$cur\")); return ;;")
    if arms["none"]:
        out.append(f"    {'|'.join(arms['none'])}) return ;;")
    return out


def script(program):
    name = program.rsplit("/", 1)[-1]
    function = "_" + re.sub(r"\W", "_", name)
    main_help = help_text(program)
    options, arguments = parse(main_help)
    commands = items(main_help, "Commands")
    command_names = [n for term in commands for n in term.split(", ")]
    per_command = {}
    all_options = dict(options)
    for term in commands:
        names = term.split(", ")
        sub_options, sub_arguments = parse(help_text(program, names[0]))
        for n in names:
            per_command[n] = (sub_options, sub_arguments)
        all_options.update(sub_options)

    with_value = sorted(n for n, v in options.items() if v)
    lines = [
        f"# bash completion for {name}: generated from its --help when it is built",
        f"# (tools/completions/generate.py); do not edit.",
        "",
        f"{function}() {{",
        "  local cur prev words cword",
        "  _init_completion || return",
        "",
        "  case $prev in",
        *value_case(all_options),
        "  esac",
        "",
    ]
    if command_names:
        lines += [
            "  local command='' i",
            "  for ((i = 1; i < cword; i++)); do",
            "    case ${words[i]} in",
        ]
        if with_value:
            lines.append(f"      {'|'.join(with_value)}) ((i++)) ;;")
        lines += [
            "      -*) ;;",
            "      *) command=${words[i]}; break ;;",
            "    esac",
            "  done",
            "",
            "  local options arguments=''",
            "  case $command in",
            f"    '') options='{' '.join(sorted(options))}' ;;",
        ]
        for n in command_names:
            sub_options, sub_arguments = per_command[n]
            files = any(a in FILES for a in sub_arguments)
            lines.append(f"    {n}) options='{' '.join(sorted(set(sub_options) | set(options)))}'"
                         + ("; arguments=files" if files else "") + " ;;")
        lines += [
            "    *) return ;;",
            "  esac",
            "  if [[ $cur == -* ]]; then",
            "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))",
            "  elif [[ -z $command ]]; then",
            f"    COMPREPLY=($(compgen -W '{' '.join(command_names)}' -- \"$cur\"))",
            "  elif [[ $arguments == files ]]; then",
            "    _filedir",
            "  fi",
        ]
    else:
        files = any(a in FILES for a in arguments)
        lines += [
            "  if [[ $cur == -* ]]; then",
            f"    COMPREPLY=($(compgen -W '{' '.join(sorted(options))}' -- \"$cur\"))",
        ]
        if files:
            lines += ["  else", "    _filedir"]
        lines.append("  fi")
    lines += ["}", f"complete -F {function} {name}", ""]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, output = sys.argv[1:]
    text = script(program)
    with open(output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
