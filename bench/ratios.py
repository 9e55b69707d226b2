"""Reads the benchmark results that scripts/bench wrote and prints one line per ratio against
its baseline, with the goal it is held to."""
import json
import re
import sys
from pathlib import Path

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def plain(name):
    """The benchmark's name without the run options that Google Benchmark appends."""
    options = re.compile(r"(repeats|iterations|min_time):[0-9.]+|manual_time|real_time")
    return "/".join(part for part in name.split("/") if not options.fullmatch(part))


def load(path):
    """Each benchmark's median run (or its only run), by name, times in seconds; and the
    complexity fits as NAME_BigO and NAME_RMS."""
    runs = {}
    for run in json.loads(Path(path).read_text())["benchmarks"]:
        if run.get("error_occurred"):
            sys.exit(f"{path}: {run['name']} failed: {run.get('error_message')}")
        name = plain(run.get("run_name", run["name"]))
        aggregate = run.get("aggregate_name")
        if aggregate in ("BigO", "RMS"):
            runs[name + "_" + aggregate] = run
            continue
        if run.get("run_type") == "aggregate" and aggregate != "median":
            continue
        scale = UNIT[run.get("time_unit", "ns")]
        run["real"] = run["real_time"] * scale
        run["cpu"] = run["cpu_time"] * scale
        runs[name] = run
    return runs


def slope(points):
    """The least squares slope b of t = a + b N through the points."""
    mean_x = sum(x for x, _ in points) / len(points)
    mean_y = sum(y for _, y in points) / len(points)
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / sum(
        (x - mean_x) ** 2 for x, _ in points)


def line(what, value, goal, held):
    print(f"{what}: {value} (goal: {goal}) {'ok' if held else 'MISSED'}")
    return held


def main(results):
    results = Path(results)
    held = True
    sim = load(results / "simulated.json")
    raw, stack = sim["BM_RawTransferPair"], sim["BM_SendPelvane"]
    overhead = stack["cpu"] - raw["cpu"]
    held &= line("round trip, simulated host: SendPelvane / raw transfer pair",
                 f"{stack['cpu'] / raw['cpu']:.2f} ({stack['cpu'] * 1e6:.2f} us / "
                 f"{raw['cpu'] * 1e6:.2f} us CPU)", "none, reported", True)
    held &= line("round trip, simulated host: stack CPU per command / 2 ms USB round trip",
                 f"{overhead / 2e-3 * 100:.3f} % ({overhead * 1e6:.2f} us)", "< 1 %",
                 overhead < 0.01 * 2e-3)
    for kind in ("ModuleLast", "NoModule"):
        name = f"BM_Search{kind}"
        points = sorted((int(key.split("/")[1]), run["real"]) for key, run in sim.items()
                        if key.startswith(name + "/"))
        at127 = dict(points)[127]
        held &= line(f"search, {kind}: 127 instances",
                     f"{at127 * 1e3:.2f} ms, {points[-1][1] / points[0][1]:.0f} x 1 instance",
                     "< 50 ms", at127 < 0.050)
        # Linear growth costs the same per instance over few instances and over many; a
        # quadratic one costs about 5 times more per instance between 32 and 127 than below 32.
        low = slope([p for p in points if p[0] <= 32])
        high = slope([p for p in points if p[0] >= 32])
        held &= line(f"search, {kind}: cost per instance, N = 32..127 / N = 1..32",
                     f"{high / low:.2f} ({high * 1e6:.2f} us / {low * 1e6:.2f} us)",
                     "linear, < 2", high / low < 2)
    alone, behind = sim["BM_SendPelvaneAlone"], sim["BM_SendPelvaneBehindASender"]
    held &= line("library lock: SendPelvane behind a thread that keeps sending / alone",
                 f"{behind['real'] / alone['real']:.2f} ({behind['real'] * 1e3:.2f} ms / "
                 f"{alone['real'] * 1e3:.2f} ms)", "<= 2, the call under way plus its own",
                 behind["real"] <= 2 * alone["real"])
    usb = load(results / "libusb.json")
    raw, stack = usb["BM_RawLibusbPair"], usb["BM_SendPelvaneLibusb"]
    ratio = stack["real"] / raw["real"]
    held &= line("round trip, virtual module: SendPelvane / two raw libusb transfers",
                 f"{ratio:.3f} ({stack['real'] * 1e6:.0f} us / {raw['real'] * 1e6:.0f} us)",
                 "<= 1.05", ratio <= 1.05)
    start = load(results / "startup.json")["BM_Startup"]
    base_ms, base_kb = start["minimal_window_ms"], start["minimal_window_kB"]
    app_ms, app_kb = start["Pelvane_ms"], start["Pelvane_kB"]
    held &= line("start-up to window shown: Pelvane / minimal window",
                 f"{app_ms / base_ms:.3f} ({app_ms:.1f} ms / {base_ms:.1f} ms)", "<= 1.10",
                 app_ms / base_ms <= 1.10)
    held &= line("start-up peak resident memory: Pelvane / minimal window",
                 f"{app_kb / base_kb:.3f} ({app_kb:.0f} kB / {base_kb:.0f} kB)", "<= 1.10",
                 app_kb / base_kb <= 1.10)
    for name, tells in (("minimal_window_open", "minimal window opening the link"),
                        ("same_controls_window", "plain Qt window with Pelvane's controls")):
        line(f"start-up: {tells} / minimal window",
             f"time {start[name + '_ms'] / base_ms:.3f} ({start[name + '_ms']:.1f} ms), "
             f"memory {start[name + '_kB'] / base_kb:.3f} ({start[name + '_kB']:.0f} kB)",
             "none, tells a share of the difference", True)
    cli = load(results / "cli.json")["BM_CliCommand"]
    ctl, raw = cli["pelvanectl_set_ms"], cli["raw_libusb_ms"]
    held &= line("one command from process start to exit: pelvanectl set / raw libusb program",
                 f"{ctl / raw:.3f} ({ctl:.2f} ms / {raw:.2f} ms)", "<= 1.25", ctl / raw <= 1.25)
    loaded, version, init = (cli["raw_libusb_load_ms"], cli["pelvanectl_version_ms"],
                             cli["libusb_init_ms"])
    line("  of the difference, loading: pelvanectl --version - raw program loaded alone",
         f"{version - loaded:.2f} ms ({version:.2f} ms - {loaded:.2f} ms)", "none, tells a share",
         True)
    line("  of the difference, the rest: (pelvanectl set - --version) - (raw - raw loaded)",
         f"{(ctl - version) - (raw - loaded):.2f} ms, of which libusb's own start and stop take "
         f"{init - loaded:.2f} ms in each", "none, tells a share", True)
    service = load(results / "service.json")
    cli = load(results / "service-cli.json")["BM_ServiceCli"]
    ctl, raw = cli["pelvanectl_set_service_ms"], cli["raw_libusb_ms"]
    held &= line("one command from process start to exit: pelvanectl set on pelvaned / raw libusb "
                 "program", f"{ctl / raw:.3f} ({ctl:.2f} ms / {raw:.2f} ms)", "<= 0.50",
                 ctl / raw <= 0.50)
    first = cli["pelvanectl_set_service_first_ms"]
    line("  the first command after pelvaned let go of the module / raw libusb program",
         f"{first / raw:.3f} ({first:.2f} ms / {raw:.2f} ms)", "none, tells a share", True)
    send = service["BM_ServiceSend"]
    through, local = send["send_service_ms"], send["send_in_process_ms"]
    version = cli["pelvanectl_version_ms"]
    line("  of it, the floor: pelvanectl --version + one SendPelvane in-process / raw libusb "
         "program", f"{(version + local) / raw:.3f} ({version:.2f} ms + {local:.2f} ms)",
         "none, tells a share: a program's start and exit and the module's write and read",
         True)
    held &= line("round trip, virtual module: SendPelvane through pelvaned / in-process",
                 f"{through / local:.3f} ({through * 1e3:.0f} us / {local * 1e3:.0f} us)",
                 "<= 1.15", through / local <= 1.15)
    window = service["BM_ServiceStartup"]
    app_ms, base_ms = window["Pelvane_service_ms"], window["same_controls_window_ms"]
    app_kb, base_kb = window["Pelvane_service_kB"], window["same_controls_window_kB"]
    held &= line("start-up with pelvaned: Pelvane / plain Qt window with Pelvane's controls",
                 f"{app_ms / base_ms:.3f} ({app_ms:.1f} ms / {base_ms:.1f} ms)", "<= 1.05",
                 app_ms / base_ms <= 1.05)
    held &= line("start-up peak resident memory with pelvaned: Pelvane / plain Qt window with "
                 "Pelvane's controls", f"{app_kb / base_kb:.3f} ({app_kb:.0f} kB / "
                 f"{base_kb:.0f} kB)", "<= 1.03", app_kb / base_kb <= 1.03)
    mqtt = load(results / "mqtt.json")["BM_MqttLoad"]
    kept = mqtt["burst_confirmed"] == 1 and mqtt["last_frame_ok"] == 1 and mqtt["retained_ok"] == 1
    held &= line("pelvane-mqtt, 1000 commands at once: last frame and retained states match",
                 f"{'yes' if kept else 'NO'} ({mqtt['frames']:.0f} frames, "
                 f"{mqtt['burst_ms']:.0f} ms)", "none lost", kept)
    ratio = mqtt["latency_ms"] / mqtt["send_ms"]
    held &= line("pelvane-mqtt: publish to confirmed state / SendPelvane (medians)",
                 f"{ratio:.3f} ({mqtt['latency_ms']:.3f} ms / {mqtt['send_ms']:.3f} ms)",
                 "<= 1.5", ratio <= 1.5)
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
