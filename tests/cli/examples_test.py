"""Every example the command line shows runs as written: those of --help and each subcommand's
--help, the man page's and the README's. Each runs in bash in a folder with the files the
examples name (keys, CSV files, a token), the key in MIRAVELTOKEN_KEY and KEY, and a key on
standard input; it must exit 0. Where the README shows a whole token after a command, the
command prints that token."""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

PROGRAM = Path(sys.argv[1]).resolve()
ROOT = Path(__file__).resolve().parents[2]
KEY = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


def help_examples():
    commands = []
    for subcommand in [[], ["compute"], ["inspect"], ["verify"], ["batch"]]:
        text = subprocess.run([PROGRAM, *subcommand, "--help"], capture_output=True, text=True,
                              check=True).stdout
        examples = text.split("Examples:\n", 1)[1]
        for line in examples.splitlines():
            if not line.startswith("  "):
                break
            if line.startswith("    ") and commands:  # a command continued from the line above
                commands[-1] = (commands[-1][0], commands[-1][1] + " " + line.strip())
            else:
                commands.append((f"{' '.join(subcommand) or 'program'} --help", line.strip()))
    return commands


def man_examples():
    text = (ROOT / "docs" / "miraveltoken.1.scd").read_text()
    section = text.split("# EXAMPLES", 1)[1].split("\n# ", 1)[0]
    commands = []
    continued = False
    for line in section.splitlines():
        # scdoc's "++" ends a line within a block; the next line is a command of its own.
        if line.startswith("\t") or continued:
            commands.append(line.strip().removesuffix("++"))
        continued = line.endswith("++")
    return [("man page", command) for command in commands if re.match(r"(\S+=\S+ )?miraveltoken ", command)]


def readme_examples():
    """The README's examples and those of the pages of docs/."""
    examples = []
    for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        lines = page.read_text().splitlines()
        for i, line in enumerate(lines):
            match = re.match(r"\s{4}\$ ((?:\S+=\S+ )?miraveltoken .*)", line)
            if match:
                shown = lines[i + 1].strip() if i + 1 < len(lines) else ""
                expected = shown if shown.startswith("version=") and "…" not in shown else None
                examples.append((page.name, match.group(1), expected))
    return examples


def folder_with_files(folder):
    device_token = subprocess.run(
        [PROGRAM, "compute", "--key", KEY, "--product-id", "P1", "--device-name", "d-01"],
        capture_output=True, text=True, check=True).stdout.strip()
    files = {
        "device.key": KEY + "\n",
        "user.key": KEY + "\n",
        "product.key": KEY + "\n",
        "token.txt": device_token + "\n",
        "devices.csv": "product_id,device_name,expires,notes\n"
                       "TQ5378xxxx,d-01,2030-01-01,hall 3\nTQ5378xxxx,d-02,,spare\n",
        "names.csv": "device_name\nd-01\nd-02\n",
    }
    for name, content in files.items():
        (folder / name).write_text(content)
    return device_token


def main():
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        token = folder_with_files(folder)
        (folder / "bin").mkdir()
        (folder / "bin" / "miraveltoken").symlink_to(PROGRAM)
        environment = dict(os.environ, PATH=f"{folder / 'bin'}:{os.environ['PATH']}",
                           MIRAVELTOKEN_KEY=KEY, KEY=KEY)
        examples = [(where, command, None) for where, command in help_examples() + man_examples()]
        examples += readme_examples()
        check(len(examples) >= 15, f"the examples were found: {len(examples)}")
        for where, command, expected in examples:
            # What an example leaves for the reader to fill in: the key, a token of that key.
            runnable = command.replace("MIRAVELTOKEN_KEY=... ", "")
            runnable = re.sub(r"'version=[^']*\.\.\.[^']*'", f"'{token}'", runnable)
            result = subprocess.run(["bash", "-c", f"set -o pipefail; {runnable}"], cwd=folder,
                                    env=environment, input=KEY + "\n", capture_output=True,
                                    text=True, timeout=60)
            check(result.returncode == 0,
                  f"{where}: {command} (exit {result.returncode}: {result.stderr.strip()[:200]})")
            if expected is not None:
                check(result.stdout.strip() == expected, f"{where}: {command} prints {expected}")
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
