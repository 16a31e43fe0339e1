#!/usr/bin/env python3
"""Peak memory of a Dataset update through `corvantiline-core --session`, stage by stage.

A project folder holding hard links to the logs of LOGS is opened, scanned, every log is included
and the change is applied, all in one driver session. While the session runs, the driver's resident
memory is sampled every INTERVAL seconds and filed under the progress message the driver last wrote,
so the stage that holds the memory shows. With --time the driver runs under `/usr/bin/time -v`, whose
maximum resident set size is printed too. Figures are printed, never judged.

  apply_memory.py --core BIN --logs LOGS --work DIR [--interval S] [--time /usr/bin/time]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def driver_pid(root_pid, wrapped):
    """The driver's pid: the process itself, or the child of `/usr/bin/time`."""
    if not wrapped:
        return root_pid
    for _ in range(200):
        try:
            with open(f"/proc/{root_pid}/task/{root_pid}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        except OSError:
            return None
        time.sleep(0.01)
    return None


class SessionEnded(Exception):
    """The driver ended before it answered (killed, or out of memory under a limit)."""

    def __init__(self, stderr_text):
        super().__init__(stderr_text[-2000:])
        self.stderr_text = stderr_text


def link_logs(sources, project):
    """Hard links (else copies) of the log files `sources` in the project's "logs" folder; their bytes."""
    os.makedirs(os.path.join(project, "logs"))
    total_bytes = 0
    for source in sources:
        name = os.path.basename(source)
        total_bytes += os.path.getsize(source)
        try:
            os.link(source, os.path.join(project, "logs", name))
        except OSError:
            shutil.copyfile(source, os.path.join(project, "logs", name))
    return total_bytes


def run_update(command, project, wrapped, interval):
    """Opens, scans, includes every file and applies in one session of `command` (the driver, or a
    wrapper whose child is the driver when `wrapped`). Returns the figures; raises SessionEnded."""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, bufsize=1)
    pid = driver_pid(proc.pid, wrapped)
    stderr_text = []
    stderr_reader = threading.Thread(target=lambda: stderr_text.append(proc.stderr.read()), daemon=True)
    stderr_reader.start()

    stage = {"label": "session start", "since": time.monotonic()}
    stages = {}  # label -> [first seen, seconds, peak rss KiB]
    order = []
    lock = threading.Lock()
    done = threading.Event()

    def file_sample(rss):
        label = stage["label"]
        if label not in stages:
            stages[label] = [len(order), 0.0, 0]
            order.append(label)
        stages[label][2] = max(stages[label][2], rss)

    def sampler():
        while not done.is_set():
            rss = status_kib(pid, "VmRSS")
            if rss is not None:
                with lock:
                    file_sample(rss)
            time.sleep(interval)

    def set_stage(label):
        with lock:
            now = time.monotonic()
            old = stage["label"]
            if old in stages:
                stages[old][1] += now - stage["since"]
            rss = status_kib(pid, "VmRSS")
            stage["label"] = label
            stage["since"] = now
            if rss is not None:
                file_sample(rss)

    threading.Thread(target=sampler, daemon=True).start()

    def ended():
        done.set()
        proc.wait()
        stderr_reader.join()
        return SessionEnded("".join(stderr_text))

    def call(name, call_args):
        proc.stdin.write(json.dumps({"command": name, "args": call_args}) + "\n")
        proc.stdin.flush()
        while True:
            line = proc.stdout.readline()
            if not line:
                raise ended()
            if not line.startswith("{"):
                continue  # a wrapper's own output (a profiler's banner, say)
            answer = json.loads(line)
            if "progress" not in answer:
                return answer
            p = answer["progress"]
            set_stage(f"{p.get('phase')}: {p.get('message')}")

    started = time.monotonic()
    try:
        set_stage("project_open")
        call("project_open", {"path": project})
        set_stage("files_rescan")
        scanned = call("files_rescan", {"expected_project_root": project})
        paths = [row["path"] for row in scanned["ok"]["projection"]["rows"]]
        set_stage("files_set_included")
        staged = call("files_set_included", {"paths": paths, "included": True})
        set_stage("project_sync_apply")
        apply_start = time.monotonic()
        applied = call("project_sync_apply", {"files_review_id": staged["ok"]["projection"]["files_review_id"]})
        apply_seconds = time.monotonic() - apply_start
        set_stage("after the apply")
        hwm = status_kib(pid, "VmHWM")
        status = call("load_status", {})
    except BrokenPipeError:
        raise ended()
    done.set()
    proc.stdin.close()
    proc.wait()
    stderr_reader.join()
    return {"applied": applied, "status": status, "hwm_kib": hwm, "apply_seconds": apply_seconds,
            "session_seconds": time.monotonic() - started, "stderr": "".join(stderr_text),
            "stages": [(label, stages[label][1], stages[label][2]) for label in order]}


def max_rss_line(stderr_text):
    """The maximum resident set size line of `/usr/bin/time -v`, if there is one."""
    for line in stderr_text.splitlines():
        if "Maximum resident set size" in line:
            return line.strip()
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", required=True)
    parser.add_argument("--logs", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--interval", type=float, default=0.1)
    parser.add_argument("--time", default="")
    args = parser.parse_args()

    project = os.path.join(args.work, "project")
    shutil.rmtree(args.work, ignore_errors=True)
    logs = sorted(n for n in os.listdir(args.logs) if n.endswith(".csv"))
    total_bytes = link_logs([os.path.join(args.logs, n) for n in logs], project)

    command = [args.core, "--data-dir", os.path.join(args.work, "app"), "--session"]
    if args.time:
        command = [args.time, "-v"] + command
    try:
        run = run_update(command, project, bool(args.time), args.interval)
    except SessionEnded as error:
        sys.exit("the session ended: " + error.stderr_text[-2000:])
    applied = run["applied"]
    if applied.get("ok", {}).get("kind") != "applied":
        sys.exit("apply failed: " + json.dumps(applied)[:2000])

    with open("/proc/loadavg") as f:
        loadavg = " ".join(f.read().split()[:3])
    hwm = run["hwm_kib"]
    print(f"{len(logs)} logs, {total_bytes / 1e9:.2f} GB, {run['status']['ok'].get('record_count')} records; "
          f"apply {run['apply_seconds']:.1f} s (session {run['session_seconds']:.1f} s); load average {loadavg}")
    print(f"driver peak RSS (VmHWM after the apply) {hwm / 1024 if hwm else float('nan'):.0f} MiB")
    line = max_rss_line(run["stderr"])
    if line:
        print(f"/usr/bin/time: {line} ({int(line.split()[-1]) / 1024:.0f} MiB)")
    print("peak sampled RSS by stage (MiB, seconds in the stage), in the order the stages began:")
    for label, seconds, peak in run["stages"]:
        print(f"  {peak / 1024:8.0f}  {seconds:7.1f} s  {label}")


if __name__ == "__main__":
    main()
