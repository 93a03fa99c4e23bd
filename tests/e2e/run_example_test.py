"""The README's run command, tools/run-example.sh, in a fresh copy of the repository
after the test command's build set-up: the launcher's window comes up on the example
project, and again at a second run. Runs it on an X server of its own and closes the
window.

usage: run_example_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x11  # noqa: E402


def fresh_copy(source, target):
    """The files a clone of `source` would hold, as they are in its working tree."""
    names = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                            "--exclude-standard"], capture_output=True, check=True).stdout
    for name in sorted(set(filter(None, names.decode().split("\0")))):
        src = os.path.join(source, name)
        if not os.path.isfile(src):
            continue  # deleted in the working tree
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(src, os.path.join(target, name))


def run_example_shows_window(clone, env):
    run = subprocess.Popen([os.path.join(clone, "tools", "run-example.sh")], env=env,
                           stdout=subprocess.DEVNULL)
    try:
        # The first run builds the launcher from scratch.
        window = x11.wait_for(lambda: x11.windows_named("Vaskel") or run.poll() is not None,
                              540, "the window")
        assert run.poll() is None, f"run-example.sh ended with status {run.returncode}"
        x11.wait_for(lambda: x11.button_row(window[0], 3), 5, "the buttons")
        x11.request_close(window[0])  # nothing runs: no question
        assert run.wait(timeout=10) == 0
    finally:
        if run.poll() is None:
            run.kill()


def main():
    source = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="vaskel-run-example-")
    clone = os.path.join(tmp, "vaskel")
    xserver = None
    try:
        fresh_copy(source, clone)
        # The build folders tools/test-all.sh configures, as it configures them.
        for folder, build_type in (("build", "Debug"), ("build-release-check", "Release")):
            subprocess.run(["cmake", "-S", clone, "-B", os.path.join(clone, folder), "-G",
                            "Ninja", "-DVASKEL_WERROR=ON", f"-DCMAKE_BUILD_TYPE={build_type}"],
                           check=True, stdout=subprocess.DEVNULL)
        xserver = x11.start_private_server()
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="2")
        for attempt in ("first", "second"):
            run_example_shows_window(clone, env)
            print(f"run-example.sh after the test set-up, {attempt} run: the window came up")
        # The test builds keep their own settings.
        with open(os.path.join(clone, "build", "CMakeCache.txt")) as f:
            assert "CMAKE_BUILD_TYPE:STRING=Debug\n" in f.read(), "run-example.sh used build/"
    finally:
        if xserver:
            xserver.terminate()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
