#!/usr/bin/env python3
"""The C interface's cost to a firmware image: prints the .text it adds to a minimal program
(with all methods and with each alone, the whole interface and mt_token alone), the stack of its
deepest call, and whether the image refers to the heap, each against its budget with the margin
left. Fails when a figure is over its budget or the image refers to the heap. The figures are
those of Debian 12's gcc-arm-none-eabi at -Os for the Cortex-M4, with newlib-nano."""
import argparse
import glob
import os
import re
import subprocess
import sys

STACK_BUDGET = 1024
# Bytes of .text, read-only data included, that the interface adds to the minimal program.
WHOLE_INTERFACE_BUDGET = 7 * 1024  # every function, all three methods
TOKEN_ALONE_BUDGET = 5 * 1024  # mt_token with one method, what a device making its password pays
METHODS = ("md5", "sha1", "sha256")
HEAP_SYMBOLS = {"malloc", "free", "calloc", "realloc", "_malloc_r", "_free_r", "_Znwj", "_Znaj",
                "_ZdlPv", "_ZdaPv", "_ZdlPvj", "_ZdaPvj"}
ENTRY_POINTS = ["mt_token", "mt_signature", "mt_string_to_sign", "mt_check_request",
                "mt_check_key", "mt_expiry_from_date", "mt_status_text", "mt_field_name",
                "mt_version"]
# What the engine calls through pointers: a digest engine calls its class's compression, a sink
# its writer.
INDIRECT_TARGETS = [
    (re.compile(r"Hasher::"), re.compile(r"Compress\(")),
    (re.compile(r"Sink::put"), re.compile(r"::Write\(|lambda\(miraveltoken::detail::Sink&")),
]
# The C library's routines are not in the call graph; they take a few registers' worth.
LIBRARY_CALL_BYTES = 32


def text_size(size_tool, elf):
    out = subprocess.run([size_tool, "-A", elf], check=True, capture_output=True, text=True).stdout
    return sum(int(line.split()[1]) for line in out.splitlines()
               if line.startswith((".text", ".ARM.exidx", ".ARM.extab")))


def heap_references(nm_tool, elf):
    out = subprocess.run([nm_tool, elf], check=True, capture_output=True, text=True).stdout
    return sorted({line.split()[-1] for line in out.splitlines()} & HEAP_SYMBOLS)


def read_call_graphs(directory):
    """Nodes (title -> (label, bytes or None)) and edges (title -> [title]) of every .ci file."""
    nodes, edges = {}, {}
    node_re = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
    edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    files = glob.glob(os.path.join(directory, "**", "*.ci"), recursive=True)
    if not files:
        sys.exit(f"check_budgets: no call graphs (.ci files) under {directory}")
    for path in files:
        with open(path) as f:
            for line in f:
                if m := node_re.search(line):
                    title, label = m.groups()
                    used = re.search(r"\\n(\d+) bytes \((\w+)", label)
                    if used and used.group(2) != "static":
                        sys.exit(f"check_budgets: {label.split(chr(92))[0]} has a {used.group(2)} "
                                 "stack, which cannot be bounded")
                    bytes_ = int(used.group(1)) if used else None
                    if title not in nodes or nodes[title][1] is None:
                        nodes[title] = (label.split("\\n")[0], bytes_)
                elif m := edge_re.search(line):
                    edges.setdefault(m.group(1), []).append(m.group(2))
    return nodes, edges


def deepest(nodes, edges):
    """The stack depth of each function: its own frame plus its deepest callee's."""
    # A function defined in one file is known by its plain name in the others.
    by_name = {title.split(":")[-1]: title for title, (_, b) in nodes.items() if b is not None}
    memo, path = {}, {}

    def indirect_callees(caller):
        label = nodes[caller][0]
        for caller_pattern, target_pattern in INDIRECT_TARGETS:
            if caller_pattern.search(label):
                return [t for t, (l, b) in nodes.items() if b is not None and target_pattern.search(l)]
        sys.exit(f"check_budgets: {label} calls through a pointer this check does not know")

    def depth(title, active=()):
        title = by_name.get(title.split(":")[-1], title)
        if title in memo:
            return memo[title]
        if title in active:
            sys.exit(f"check_budgets: recursion through {nodes[title][0]}")
        if nodes.get(title, (None, None))[1] is None:
            return LIBRARY_CALL_BYTES
        own = nodes[title][1]
        callees = []
        for callee in edges.get(title, []):
            callees += indirect_callees(title) if callee == "__indirect_call" else [callee]
        best, best_callee = 0, None
        for callee in callees:
            d = depth(callee, active + (title,))
            if d > best:
                best, best_callee = d, callee
        memo[title], path[title] = own + best, best_callee
        return memo[title]

    results = {entry: depth(entry) for entry in ENTRY_POINTS if entry in by_name}
    return results, path, by_name


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--call-graphs", required=True)
    for program in ("baseline", "all") + METHODS:
        parser.add_argument("--" + program, required=True)
    for method in METHODS:
        parser.add_argument("--token-" + method, required=True)
    args = parser.parse_args()

    baseline = text_size(args.size, args.baseline)
    print(f"minimal program without the C interface: {baseline} bytes of .text")
    programs = [("the C interface, all three methods", args.all, WHOLE_INTERFACE_BUDGET)]
    programs += [(f"the C interface, {m} alone", getattr(args, m), None) for m in METHODS]
    programs += [(f"mt_token alone, {m} alone", getattr(args, "token_" + m), TOKEN_ALONE_BUDGET)
                 for m in METHODS]
    failed = False
    for what, elf, budget in programs:
        size = text_size(args.size, elf)
        added = size - baseline
        verdict = ""
        if budget is not None:
            verdict = (f"; budget {budget}, " +
                       (f"{budget - added} bytes left" if added <= budget else
                        f"OVER by {added - budget} bytes"))
            failed |= added > budget
        print(f"with {what}: {size} bytes, adds {added} bytes "
              f"({added / 1024:.2f} KiB, {size / baseline:.1f}x the program){verdict}")

    heap = heap_references(args.nm, args.all)
    print("heap: " + ("refers to " + ", ".join(heap) if heap else "no reference"))
    failed |= bool(heap)

    nodes, edges = read_call_graphs(args.call_graphs)
    results, path, by_name = deepest(nodes, edges)
    missing = [e for e in ENTRY_POINTS if e not in results]
    if missing:
        sys.exit("check_budgets: no call graph for " + ", ".join(missing))
    entry = max(results, key=results.get)
    chain, title = [], by_name[entry]
    while title:
        name, own = nodes.get(title, (title, None))
        chain.append(f"{name.split('(')[0].split()[-1]} {own if own is not None else '?'}")
        title = path.get(title)
    print(f"stack: {results[entry]} bytes on the deepest call, {entry} "
          f"(budget {STACK_BUDGET}, {STACK_BUDGET - results[entry]} bytes left): " +
          " > ".join(chain))
    failed |= results[entry] > STACK_BUDGET
    print("budgets: " + ("exceeded" if failed else "held"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
