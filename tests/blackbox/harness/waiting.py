"""The one way a black-box test waits: for an event it can see, never for a time."""
import subprocess
import time

# Only keeps a broken program from hanging the suite; no verdict depends on it.
GUARD_SECONDS = 60


class WaitFailed(AssertionError):
    pass


def wait_for(condition, what, timeout=GUARD_SECONDS, process=None, shown=None, interval=0.05):
    """Calls condition() until it gives a true value, and returns that value.

    Fails (WaitFailed) after timeout seconds, or as soon as process (a subprocess.Popen that
    the event depends on) has ended without the event. The failure names what was waited
    for, what shown() gives at that moment (the state that was seen), and the process's
    exit status and output: a process still running is killed first, so that its output
    can be read to its end. Output that the test reads itself (a pipe it reads) shows only
    what the test left unread."""
    deadline = time.monotonic() + timeout
    while True:
        ended = process is not None and process.poll() is not None
        value = condition()
        if value:
            return value
        if ended:
            raise WaitFailed(failure(what, "the process ended first", process, shown))
        if time.monotonic() > deadline:
            raise WaitFailed(failure(what, f"not within {timeout} s", process, shown))
        time.sleep(interval)


def failure(what, why, process, shown):
    lines = [f"waited for {what}: {why}"]
    if shown is not None:
        lines.append(f"seen: {shown()}")
    if process is not None:
        lines += process_report(process)
    return "\n".join(lines)


def process_report(process):
    if process.poll() is None:
        process.kill()
        lines = [f"process {process.pid} was still running (killed now)"]
    else:
        lines = [f"process {process.pid} ended with {process.returncode}"]
    try:
        out, err = process.communicate(timeout=30)
    except (ValueError, OSError, subprocess.TimeoutExpired) as e:  # streams closed or held
        return lines + [f"its output could not be read: {e!r}"]
    for name, data in (("stdout", out), ("stderr", err)):
        if data:
            lines.append(f"its {name}: {data.decode(errors='replace') if isinstance(data, bytes) else data}")
    return lines
