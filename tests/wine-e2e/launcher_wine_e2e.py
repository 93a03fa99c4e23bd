"""The real vaskel.exe, copied alone into a direct subfolder of a project whose folder
name holds spaces, an apostrophe and non-ASCII letters (or the name given), driven
under Wine by mouse clicks on its real buttons and checked by its effects.

usage: launcher_wine_e2e.py --exe VASKEL_EXE --helpers DIR --work DIR [--screenshot PNG]
                            [--project-name NAME] SCENARIO

Runs one scenario (see SCENARIOS below) and exits 0 when it passes. Needs WINE
(the wine64 loader), WINEPREFIX (a prefix made ready by wineboot) and DISPLAY (an X
server of the caller's own, with nothing else on it); ends every Wine process of the
prefix when done.

The harness is harness.py (the project folder with its stand-ins, vaskel.exe under
Wine, its window and message boxes as the probe sees them); the scenarios are in
scenarios_*.py, by theme. Each starts from a fresh project and leaves no Wine process
behind.
"""
import argparse
import functools
import os

import harness
import scenarios_interpreter
import scenarios_message_boxes
import scenarios_other_programs
import scenarios_server
import scenarios_window


SCENARIOS = {
    "start": scenarios_server.scenario_start,
    "stop": scenarios_server.scenario_stop,
    "other-means": scenarios_other_programs.scenario_other_means,
    "look-alikes": scenarios_other_programs.scenario_look_alikes,
    "other-program": scenarios_other_programs.scenario_other_program,
    "message-boxes": scenarios_message_boxes.scenario_message_boxes,
    "close": scenarios_server.scenario_close,
    "early-exit": scenarios_server.scenario_early_exit,
    "unreadable-settings": scenarios_message_boxes.scenario_unreadable_settings,
    "hung-powershell": scenarios_other_programs.scenario_hung_powershell,
    "held-stop": scenarios_other_programs.scenario_held_stop,
    "environment": scenarios_server.scenario_environment,
    "planted": scenarios_interpreter.scenario_planted,
    "planted-dlls": scenarios_interpreter.scenario_planted_dlls,
    "locale": scenarios_interpreter.scenario_locale,
    "opens": scenarios_window.scenario_opens,
}
# The window at the display scales of 100, 125, 150 and 200 %.
for _dpi in (96, 120, 144, 192):
    SCENARIOS[f"window-fits-{_dpi}"] = functools.partial(scenarios_window.scenario_window_fits,
                                                         dpi=_dpi)


def main():
    args = harness.args
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--helpers", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--project-name", default=harness.PROJECT_NAME)
    parser.add_argument("scenario", choices=SCENARIOS)
    parser.parse_args(namespace=args)
    args.work = os.path.abspath(args.work)
    # The screenshot shows the default port when it is free.
    project = harness.Project(args.scenario, port=5000 if args.scenario == "start" else None)
    try:
        SCENARIOS[args.scenario](project)
    finally:
        project.clean_up()
    print(f"{args.scenario}: passed")


main()
