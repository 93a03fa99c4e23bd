"""Scenarios of the sealed interpreter and libraries: scripts, encodings and DLLs
planted where Tcl, Tk and Windows would look (none may run), and Tk's texts in
the user's language."""
import os
import re
import shutil
import subprocess

from harness import QUIET, WINE, args, port_open, probe, wait_for, winpath


def without_locale(env):
    """`env` with no LANG and no LC_* variable: a Windows process's usual state, where
    Tcl's msgcat asks the registry for the language."""
    return {k: v for k, v in env.items() if k != "LANG" and not k.startswith("LC_")}


def user_profile():
    """The prefix's user profile folder (%USERPROFILE%)."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    return os.path.join(users, next(u for u in sorted(os.listdir(users)) if u != "Public"))


def tcl_script_leaving(marker):
    return f"close [open {{{winpath(marker).replace(chr(92), '/')}}} w]\n"


# The ANSI code pages of Windows' languages.
ANSI_CODE_PAGES = [f"cp{n}" for n in (874, 932, 936, 949, 950, *range(1250, 1259))]


def scenario_planted(project):
    """Every place on disk Tcl and Tk would take scripts from, or the window's look,
    if they looked outside the program, filled with a script that leaves a marker
    when it runs (X resources for huge buttons, and an encoding that would make Tcl
    recurse without end), with LANG and LC_* unset: none of them runs, the buttons
    keep their size and the window works. (Without a Unix
    locale Wine opens no path beyond ASCII: run it with an ASCII --project-name.)"""
    launcher = project.launch(without_locale(QUIET))
    launcher.expect("parado", start=True, stop=False, browser=False)
    sizes = {name: (r[2] - r[0], r[3] - r[1]) for name, r in launcher.buttons.items()}
    launcher.request_close()
    assert launcher.wait_exit() == 0

    markers = os.path.join(project.root, "markers")
    os.makedirs(markers)
    above = os.path.dirname(os.path.dirname(project.exe))  # the folder above the exe's
    elsewhere = os.path.join(project.root, "elsewhere")
    env = without_locale(QUIET)
    # Each script, and the variable that names its folder where that is the way in.
    plants = [
        (os.path.join(above, "lib", "x", "pkgIndex.tcl"), None),
        (os.path.join(above, "lib", "tcl8", "8.5", "msgcat-9.0.tm"), None),
        (os.path.join(above, "lib", "tclIndex"), None),
        (os.path.join(elsewhere, "tcl", "init.tcl"), "TCL_LIBRARY"),
        (os.path.join(elsewhere, "tk", "tk.tcl"), "TK_LIBRARY"),
        (os.path.join(elsewhere, "packages", "pkgIndex.tcl"), "TCLLIBPATH"),
        (os.path.join(elsewhere, "modules", "msgcat-9.0.tm"), "TCL8_5_TM_PATH"),
    ]
    for n, (path, variable) in enumerate(plants):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            if path.endswith("tclIndex"):
                f.write("# Tcl autoload index file, version 2.0\n")
            f.write(tcl_script_leaving(os.path.join(markers, f"{n}-{os.path.basename(path)}")))
        if variable:  # forward slashes: TCLLIBPATH is a Tcl list
            env[variable] = winpath(os.path.dirname(path)).replace("\\", "/")
    # In both places Tcl would read the system's encoding from, for every ANSI code
    # page Windows may have: an escape encoding that names itself among its parts,
    # which Tcl would load again and again until its stack overflowed.
    for library in (os.path.join(above, "lib", "tcl8.6"), os.path.join(elsewhere, "tcl")):
        os.makedirs(os.path.join(library, "encoding"))
        for code_page in ANSI_CODE_PAGES:
            with open(os.path.join(library, "encoding", f"{code_page}.enc"), "w") as f:
                f.write(f"# Encoding file: {code_page}, escape-driven\nE\nname {code_page}\n"
                        f"init {{}}\nfinal {{}}\nascii \\x1b(B\n{code_page} \\x1b$B\n")
    xdefaults = os.path.join(user_profile(), ".Xdefaults")
    with open(xdefaults, "w") as f:
        f.write("*Button.font: Courier 30\n*font: Courier 30\n")
    try:
        try:
            launcher = project.launch(env)
        except AssertionError as error:
            raise AssertionError(f"{error}; planted scripts that ran: {os.listdir(markers)}")
        assert os.listdir(markers) == [], f"planted scripts ran: {os.listdir(markers)}"
        planted_sizes = {name: (r[2] - r[0], r[3] - r[1]) for name, r in launcher.buttons.items()}
        assert planted_sizes == sizes, f"buttons {planted_sizes}, without the plants {sizes}"
        launcher.expect("parado", start=True, stop=False, browser=False)
        launcher.click("start")
        wait_for(lambda: port_open(project.port), 10, "the server's port")
        launcher.expect("rodando", start=False, stop=True, browser=True)
        launcher.click("stop")
        launcher.expect("parado", start=True, stop=False, browser=False)
        launcher.request_close()
        assert launcher.wait_exit() == 0
        assert sorted(os.listdir(markers)) == [], f"planted scripts ran: {os.listdir(markers)}"
    finally:
        os.remove(xdefaults)


# DLLs that Windows would look for in the program's folder first, and in the working
# folder where System32 has none: those vaskel.exe imports on first use (Tcl's "~user"
# lookup), and uxtheme, which Tk loads by name once its window comes up.
PLANTED_DLLS = ["netapi32.dll", "userenv.dll", "uxtheme.dll"]


def library_searches(trace):
    """The folders the launcher's process searched, in order, for each library it
    loaded by name, as Wine's "module" and "pid" trace channels report them: a list of
    (name, [folder, ...]), folders in lower case without a closing backslash."""
    with open(trace, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    # The process whose own image is vaskel.exe; its children trace here too.
    pid = re.search(r'^(\w+):\w+:trace:module:.*\\vaskel\.exe"', text, re.M).group(1)
    found = re.findall(rf'^{pid}:\w+:trace:module:load_dll looking for L"([^"]*)" in L"([^"]*)"',
                       text, re.M)
    return [(name, [f.rstrip("\\").lower() for f in path.replace("\\\\", "\\").split(";")])
            for name, path in found]


def scenario_planted_dlls(project):
    """A DLL that leaves a marker when loaded, planted under each name of PLANTED_DLLS
    beside vaskel.exe, in the project folder and in the working folder of a launcher
    started from another folder: none of them is loaded, the window comes up and works,
    and from its first search of System32 alone (the program's own code has started by
    then) on, the launcher looks for each library it loads by name in System32 only.
    (Wine takes its own uxtheme wherever one lies, so only that last check shows where
    Tk's load of it would look on Windows.)"""
    planted = os.path.join(args.helpers, "planted.dll")
    # The stub leaves its marker whenever it is loaded.
    control = os.path.join(project.root, "control", "planted.dll")
    os.makedirs(os.path.dirname(control))
    shutil.copy(planted, control)
    assert probe("load", winpath(control)).strip() == "loaded"
    assert os.path.exists(control + ".loaded"), "a loaded stub leaves no marker"

    working = os.path.join(project.root, "atalho")
    folders = [os.path.dirname(project.exe), project.dir, working]
    os.makedirs(working)
    for folder in folders:
        for name in PLANTED_DLLS:
            shutil.copy(planted, os.path.join(folder, name))

    def loaded():
        return sorted(os.path.relpath(os.path.join(folder, name), project.root)
                      for folder in folders for name in os.listdir(folder)
                      if name.endswith(".loaded"))
    try:
        launcher = project.launch(cwd=working, channels=("pid", "module"))
    except AssertionError as error:
        raise AssertionError(f"{error}; planted DLLs loaded: {loaded()}")
    launcher.expect("parado", start=True, stop=False, browser=False)
    launcher.request_close()
    assert launcher.wait_exit() == 0
    assert loaded() == [], f"planted DLLs loaded: {loaded()}"

    system32 = ["c:\\windows\\system32"]
    searches = library_searches(launcher.trace)
    first = next((i for i, (_, path) in enumerate(searches) if path == system32), None)
    assert first is not None, f"no library looked for in System32 alone: {searches}"
    elsewhere = [(name, path) for name, path in searches[first:] if path != system32]
    assert elsewhere == [], f"libraries looked for beyond System32: {elsewhere}"


def unix_locale(name):
    """A folder for LOCPATH holding the Unix locale `name` ("pt_BR.UTF-8"), made once:
    Wine takes the Windows user's locale from the Unix one it is started in."""
    folder = os.path.join(args.work, "locales")
    if not os.path.isdir(os.path.join(folder, name)):
        language, charset = name.split(".")
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["localedef", "-i", language, "-f", charset, os.path.join(folder, name)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return folder


def scenario_locale(project):
    """A Portuguese (Brazil) Windows user, whose programs see no LANG or LC_*: the
    launcher's interpreter, as the Tcl probe starts it with the launcher's own code, has
    msgcat's locale pt_br and Tk's own texts in Portuguese. Wine takes the user's locale
    from LC_MESSAGES; a batch file drops that (and LOCPATH) from what the probe sees."""
    probe = os.path.join(os.path.dirname(os.path.abspath(args.helpers)), "tcl_probe.exe")
    batch = os.path.join(project.root, "probe.cmd")
    with open(batch, "w", newline="\r\n") as f:
        f.write(f'@set LC_MESSAGES=\n@set LOCPATH=\n@set\n@"{winpath(probe)}" x\n')
    env = dict(without_locale(QUIET), LC_MESSAGES="pt_BR.UTF-8",
               LOCPATH=unix_locale("pt_BR.UTF-8"))
    out = subprocess.run([WINE, "cmd", "/c", winpath(batch)], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=60, check=True).stdout.decode("utf-8")
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    seen = [k for k in values if k == "LANG" or k.startswith("LC_")]
    assert seen == [], f"the probe saw {seen}"
    assert values.get("msgcat_locale") == "pt_br", out
    assert values.get("tk_yes") == "&Sim", out
