#!/usr/bin/env python3
"""Peak memory and time of receiver logs of hostile shapes, beside plain logs of the same sizes.

The shapes, most at two sizes: a declaration of very many columns with three rows of a value in
every column; very many declarations without rows; one DET row followed by very many commas; a
declaration of 9,999 columns followed by very many rows of one value that leave the other columns out,
also with a row of a value in every column now and then; very many record types that each get a row
with a value in every column, or none; a hundred declarations of 9,999 columns, each with one full
row or sharing a million rows of one value.
Beside each, a plain log of about the same size made by `corvantiline-synth-logs`. Each log is read
by "logs-inspect" (one-shot `corvantiline-core`) and applied as the only file of a project in one
driver session (`apply_memory.run_update`); the driver's peak resident memory of each (from
`/usr/bin/time -v`) and the wall time are printed with the answer, with 512 MiB + 2 x the file size
(the memory such a file should be read in) and with the load average when each run began. With
--base-core another build's driver reads each log first, back to back with this one. With --cap-gib
each driver runs under `prlimit --as` so that a build that takes more cannot take the machine; a run
cut by it prints "over N GiB". Figures are printed, never judged.

  hostile_logs.py --core BIN --synth BIN --work DIR [--base-core BIN] [--cap-gib G] [--only NAME,...]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apply_memory"))
import apply_memory  # noqa: E402

MAGIC = "VEMCO DATA LOG,2.0.0,bench-fathom,bench-vdatapi\n"
DET_DECLARATION = ("DET_DESC,Device Time (UTC),Time,Time Offset (h),Time Correction (s),Model,Serial Number,"
                   "Channel,Detection Type,Full ID,ID,Raw Data,Transmitter Serial,Sensor Value,Sensor Unit\n")
DET_ROW = "DET,2024-11-06 18:00:00,2024-11-06 18:00:00,,0,VR2AR-69,555438,1,PPM,A69-1601-1234,1234,,,,"
CHUNK = 1 << 20


def write_columns(path, columns):
    with open(path, "w") as f:
        f.write(MAGIC)
        f.write("DET_DESC")
        for start in range(0, columns, 100_000):
            f.write("".join(f",c{i}" for i in range(start, min(columns, start + 100_000))))
        f.write("\n")
        cells = ",v" * columns
        for _ in range(3):
            f.write("DET" + cells + "\n")


def write_declarations(path, count):
    with open(path, "w") as f:
        f.write(MAGIC)
        for start in range(0, count, 100_000):
            f.write("".join(f"T{i}_DESC,a,b,c\n" for i in range(start, min(count, start + 100_000))))


def write_empty_fields(path, commas):
    with open(path, "w") as f:
        f.write(MAGIC)
        f.write(DET_DECLARATION)
        f.write(DET_ROW)
        block = "," * CHUNK
        for _ in range(commas // CHUNK):
            f.write(block)
        f.write("," * (commas % CHUNK))
        f.write("\n" + DET_ROW + "\n")


def write_short_rows(path, rows, columns=9_999, full_every=0):
    """A declaration of `columns` columns and `rows` rows of one value; with `full_every`, every
    such row (the first included) holds a value in every column."""
    full = "DET" + ",v" * columns + "\n"
    with open(path, "w") as f:
        f.write(MAGIC)
        f.write("DET_DESC" + "".join(f",c{i}" for i in range(columns)) + "\n")
        block = "DET,1\n" * 10_000
        if not full_every:
            for _ in range(rows // 10_000):
                f.write(block)
            f.write("DET,1\n" * (rows % 10_000))
            return
        short = "DET,1\n" * (full_every - 1)
        for _ in range(rows // full_every):
            f.write(full + short)
        f.write("DET,1\n" * (rows % full_every))


def write_types_with_rows(path, types, columns, row=True):
    """`types` declarations of `columns` columns; with `row`, each followed by one row with a value in
    every column."""
    names = "".join(f",c{i}" for i in range(columns))
    cells = "".join(f",{i % 10}" for i in range(columns))
    with open(path, "w") as f:
        f.write(MAGIC)
        for start in range(0, types, 1_000):
            text = []
            for i in range(start, min(types, start + 1_000)):
                text.append(f"T{i}_DESC{names}\n")
                if row:
                    text.append(f"T{i}{cells}\n")
            f.write("".join(text))


def write_wide_types_short_rows(path, types, columns, rows):
    """`types` declarations of `columns` columns, then `rows` rows of one value spread over them in
    turn."""
    names = "".join(f",c{i}" for i in range(columns))
    with open(path, "w") as f:
        f.write(MAGIC)
        for i in range(types):
            f.write(f"T{i}_DESC{names}\n")
        for start in range(0, rows, 10_000):
            f.write("".join(f"T{r % types},1\n" for r in range(start, min(rows, start + 10_000))))


SHAPES = [
    ("columns-400k", lambda p: write_columns(p, 400_000)),
    ("columns-1M", lambda p: write_columns(p, 1_000_000)),
    ("declarations-40k", lambda p: write_declarations(p, 40_000)),
    ("declarations-400k", lambda p: write_declarations(p, 400_000)),
    ("empty-fields-40M", lambda p: write_empty_fields(p, 40_000_000)),
    ("empty-fields-105M", lambda p: write_empty_fields(p, 105_000_000)),
    ("short-rows-65k", lambda p: write_short_rows(p, 65_536)),
    ("short-rows-1M", lambda p: write_short_rows(p, 1_000_000)),
    ("short-rows-2M", lambda p: write_short_rows(p, 2_000_000)),
    ("short-rows-full-5k", lambda p: write_short_rows(p, 550_000, full_every=5_000)),
    ("types-40k-rows", lambda p: write_types_with_rows(p, 40_000, 20)),
    ("types-100k-rows", lambda p: write_types_with_rows(p, 99_999, 10)),
    ("types-100k-empty", lambda p: write_types_with_rows(p, 99_999, 10, row=False)),
    ("wide-types-rows", lambda p: write_types_with_rows(p, 100, 9_999)),
    ("wide-types-short-rows", lambda p: write_wide_types_short_rows(p, 100, 9_999, 1_000_000)),
]


def synth_log(synth, work, name, det_rows):
    out = os.path.join(work, "synth-" + name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run([synth, "--out", out, "--files", "1", "--det-rows", str(det_rows), "--seed", "1"], check=True,
                   stdout=subprocess.DEVNULL)
    return next(os.path.join(out, n) for n in sorted(os.listdir(out)) if n.endswith(".csv"))


def plain_log(synth, work, name, size):
    """A synthetic log of about `size` bytes, as `plain-NAME.csv`."""
    path = os.path.join(work, f"plain-{name}.csv")
    if os.path.exists(path):
        return path
    probe = synth_log(synth, work, "probe", 20_000)
    per_row = os.path.getsize(probe) / 20_000
    made = synth_log(synth, work, name, max(1_000, int(size / per_row)))
    os.replace(made, path)
    shutil.rmtree(os.path.dirname(made))
    shutil.rmtree(os.path.dirname(probe))
    return path


def limited(command, cap_gib):
    prefix = ["/usr/bin/time", "-v"]
    if cap_gib:
        prefix += ["prlimit", f"--as={int(cap_gib * (1 << 30))}", "--"]
    return prefix + command


def peak_mib(stderr_text):
    line = apply_memory.max_rss_line(stderr_text)
    return int(line.split()[-1]) / 1024 if line else float("nan")


def cut_text(peak, ok, cap_gib):
    if ok or not cap_gib:
        return f"{peak:8.0f}"
    return f"over {cap_gib:g} GiB" if peak > 0.5 * cap_gib * 1024 else f"{peak:8.0f}"


def inspect(core, work, log, cap_gib):
    """Runs "logs-inspect" on `log`; answers the peak, the seconds, whether the driver lived and what
    it answered."""
    started = time.monotonic()
    run = subprocess.run(limited([core, "--data-dir", os.path.join(work, "app-inspect"), "logs-inspect",
                                  json.dumps({"path": log})], cap_gib), capture_output=True, text=True)
    seconds = time.monotonic() - started
    peak = peak_mib(run.stderr)
    try:
        answer = json.loads(run.stdout)
    except ValueError:
        ended = "ended: " + run.stderr.strip().splitlines()[0][:120] if run.stderr.strip() else "ended"
        return peak, seconds, False, ended
    if answer.get("skipped_files"):
        return peak, seconds, True, "refused: " + answer["skipped_files"][0]["reason"]
    return peak, seconds, True, f"{answer.get('total_records')} records, {answer.get('estimated_memory_bytes')} bytes"


def file_result(value, key):
    """The row of the project file `key` in an apply answer's Files review."""
    if isinstance(value, dict):
        if value.get("path") == key and "records_build_status" in value:
            return value
        items = value.values()
    elif isinstance(value, list):
        items = value
    else:
        return None
    for item in items:
        found = file_result(item, key)
        if found is not None:
            return found
    return None


def update(core, work, log, companion, cap_gib):
    """Applies `log` beside the small plain log `companion` (so that the update goes on when `log`
    is refused) and answers the peak, the seconds of the session (open, scan, include, apply),
    whether the driver lived, and what became of `log`."""
    run_dir = os.path.join(work, "update")
    shutil.rmtree(run_dir, ignore_errors=True)
    project = os.path.join(run_dir, "project")
    apply_memory.link_logs([log, companion], project)
    command = limited([core, "--data-dir", os.path.join(run_dir, "app"), "--session"], cap_gib)
    started = time.monotonic()
    try:
        run = apply_memory.run_update(command, project, True, 0.1)
    except apply_memory.SessionEnded as error:
        return peak_mib(error.stderr_text), time.monotonic() - started, False, "session ended"
    peak = peak_mib(run["stderr"])
    seconds = run["session_seconds"]
    applied = run["applied"]
    if applied.get("ok", {}).get("kind") != "applied":
        return peak, seconds, True, "not applied: " + json.dumps(applied)[:160]
    result = file_result(applied, "logs/" + os.path.basename(log)) or {}
    status = result.get("records_build_status")
    if status == "loaded":
        return peak, seconds, True, f"{result.get('record_count')} records loaded"
    messages = [d.get("message", "") for d in result.get("diagnostics", [])]
    return peak, seconds, True, f"{status}: " + "; ".join(messages)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def measure(label, build, core, work, log, companion, cap_gib):
    """One line of figures for `log` read by the driver `core`, with the load average before each
    run, and the answers below it."""
    size = os.path.getsize(log)
    bound = 512 + 2 * size / (1 << 20)
    inspect_load = load_average()
    inspect_peak, inspect_seconds, inspect_ok, inspect_answer = inspect(core, work, log, cap_gib)
    update_load = load_average()
    update_peak, update_seconds, update_ok, update_answer = update(core, work, log, companion, cap_gib)
    print(f"{label:<24} {build:<5} {size / 1e6:8.1f} {bound:6.0f}  {cut_text(inspect_peak, inspect_ok, cap_gib):>11} "
          f"{inspect_seconds:8.2f} [{inspect_load}]  {cut_text(update_peak, update_ok, cap_gib):>11} "
          f"{update_seconds:8.2f} [{update_load}]", flush=True)
    print(f"{'':<31}logs-inspect: {inspect_answer}")
    print(f"{'':<31}update: {update_answer}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", required=True)
    parser.add_argument("--base-core", default="", help="another build's driver, run before --core on each log")
    parser.add_argument("--synth", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cap-gib", type=float, default=0)
    parser.add_argument("--only", default="", help="comma-separated shape names (default: all)")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    wanted = set(filter(None, args.only.split(",")))
    builds = ([("base", args.base_core)] if args.base_core else []) + [("this", args.core)]

    companion = os.path.join(args.work, "companion.csv")
    if not os.path.exists(companion):
        made = synth_log(args.synth, args.work, "companion", 1_000)
        os.replace(made, companion)
        shutil.rmtree(os.path.dirname(made))
    print("peak resident memory of the driver (MiB) and wall time (s) of logs-inspect and of an update (open,")
    print("scan, include, apply), with the load average when each began; bound = 512 MiB + 2 x the file size;")
    print("each update applies the log beside a small plain one")
    print(f"{'log':<24} {'build':<5} {'file MB':>8} {'bound':>6}  {'inspect MiB':>11} {'s':>8} {'[load]':<16}  "
          f"{'update MiB':>11} {'s':>8} [load]")
    for name, write in SHAPES:
        if wanted and name not in wanted:
            continue
        shaped = os.path.join(args.work, f"{name}.csv")
        if not os.path.exists(shaped):
            write(shaped + ".partial")
            os.replace(shaped + ".partial", shaped)
        plain = plain_log(args.synth, args.work, name, os.path.getsize(shaped))
        for label, log in ((name, shaped), ("  plain, same size", plain)):
            for build, core in builds:
                measure(label, build, core, args.work, log, companion, args.cap_gib)
    shutil.rmtree(os.path.join(args.work, "update"), ignore_errors=True)


if __name__ == "__main__":
    main()
