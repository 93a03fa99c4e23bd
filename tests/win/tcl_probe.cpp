// Starts Tcl and Tk the way vaskel.exe does, with the same resources, and prints what
// they settled on, one "name=value" line each: the encoding, where scripts are looked
// for, msgcat's language and a text of Tk's in it, the built-in files' time. Its one
// argument is a file on disk that Tcl is asked about, through the disk's filesystem
// beside the one in memory.
//
// With the arguments "window" and a project folder it builds the launcher's window on
// that project instead and prints what Tk made of it at this display's scale: the
// scaling, the minimum size, and for the window and each widget its place relative to
// the window, its size and the size it asks for.
#include <tcl.h>
#include <tk.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher/launcher_app.h"
#include "probes/windows_util.h"
#include "tk_runtime/tk_runtime.h"

namespace {

void print(const std::string& name, const std::string& value) {
  std::printf("%s=%s\n", name.c_str(), value.c_str());
}

std::string value_of(Tcl_Interp* interp, std::initializer_list<std::string_view> command) {
  return tcl_call(interp, command) == TCL_OK ? tcl_result(interp) : "error: " + tcl_result(interp);
}

std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> result;
  for (int i = 1; i < count; ++i) result.push_back(to_utf8(words[i]));
  LocalFree(words);
  return result;
}

void report_window(Tcl_Interp* interp, const std::string& project_dir) {
  LauncherApp app(interp, project_paths(path_from_text(project_dir)));
  tcl_call(interp, {"update"});
  print("scaling", value_of(interp, {"tk", "scaling"}));
  print("minsize", value_of(interp, {"wm", "minsize", "."}));
  for (const char* w : {".", ".c.title", ".c.subtitle", ".c.status", ".c.url", ".c.actions.start",
                        ".c.actions.stop", ".c.actions.browser", ".c.footer"}) {
    const std::string x = value_of(interp, {"winfo", "rootx", w});
    const std::string y = value_of(interp, {"winfo", "rooty", w});
    const std::string x0 = value_of(interp, {"winfo", "rootx", "."});
    const std::string y0 = value_of(interp, {"winfo", "rooty", "."});
    print(std::string("widget ") + w, std::to_string(std::stoi(x) - std::stoi(x0)) + " " +
                                          std::to_string(std::stoi(y) - std::stoi(y0)) + " " +
                                          value_of(interp, {"winfo", "width", w}) + " " +
                                          value_of(interp, {"winfo", "height", w}) + " " +
                                          value_of(interp, {"winfo", "reqwidth", w}) + " " +
                                          value_of(interp, {"winfo", "reqheight", w}));
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  Tcl_Interp* interp = create_interpreter(nullptr);
  if (!start_tcl_and_tk(interp)) {
    print("start", tcl_result(interp));
    return 0;
  }
  const std::vector<std::string> args = arguments();
  if (args.size() == 2 && args[0] == "window") {
    report_window(interp, args[1]);
    Tcl_DeleteInterp(interp);
    return 0;
  }
  print("encoding", value_of(interp, {"encoding", "system"}));
  print("ansi", "cp" + std::to_string(GetACP()));
  // Bytes 0x80 0xE7 in the system's code page: "€ç" in 1252.
  Tcl_DString text;
  Tcl_ExternalToUtfDString(nullptr, "\x80\xe7", 2, &text);
  print("decoded", Tcl_DStringValue(&text));
  Tcl_DStringFree(&text);
  print("library", value_of(interp, {"info", "library"}));
  print("tk_library", value_of(interp, {"set", "tk_library"}));
  print("auto_path", value_of(interp, {"set", "auto_path"}));
  print("tm_path", value_of(interp, {"::tcl::tm::path", "list"}));
  print("msgcat_locale", value_of(interp, {"::msgcat::mclocale"}));
  print("tk_yes", value_of(interp, {"namespace", "inscope", "::tk", "::msgcat::mc", "&Yes"}));
  print("file_time",
        value_of(interp, {"file", "mtime", value_of(interp, {"info", "library"}) + "/init.tcl"}));
  print("disk_file", value_of(interp, {"file", "exists", args.empty() ? "" : args[0]}));
  print("images", value_of(interp, {"image", "names"}));
  // What the launcher set for itself must not be in what its children inherit.
  for (const wchar_t* name : {L"TCL_LIBRARY", L"TK_LIBRARY"}) {
    wchar_t buffer[8];
    print(to_utf8(name), GetEnvironmentVariableW(name, buffer, 8) > 0 ? "set" : "unset");
  }
  Tcl_DeleteInterp(interp);
  return 0;
}
