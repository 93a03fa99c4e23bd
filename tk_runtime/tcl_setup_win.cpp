// Tcl and Tk are linked into vaskel.exe, and their script libraries travel inside it as
// a resource, served to Tcl from memory below a fixed path. The path names no folder on
// disk, so it holds whatever the executable's own path holds (Tcl 8.6 cannot open a
// path with characters beyond the Basic Multilingual Plane), and nothing is unpacked.
//
// The program runs only those scripts. Left to themselves, Tcl and Tk would also look
// on disk, where anyone may put a folder: TCL_LIBRARY, TK_LIBRARY, TCLLIBPATH and
// TCL8_x_TM_PATH, "lib" in the folder above the program's, whose packages, modules and
// autoload indexes run as soon as a package is looked for (msgcat at Tk's start looks
// for "registry"), and the user's ~/.Xdefaults for the widgets' look. So each place Tcl
// and Tk look is set to the built-in tree before they look there. Nothing of that goes
// through the environment, which the server inherits.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tk_runtime/memory_files.h"
#include "tk_runtime/tcl_setup.h"
#include "tk_runtime/tk_runtime.h"

namespace {

// "//./" starts a device path on Windows: Tcl's look at the disk while normalising it
// ends at once, and no network share is ever asked about.
constexpr std::string_view kRoot = "//./vaskel";
const std::string kLibrary = std::string(kRoot) + "/lib";

// Text at the Win32 boundary: the API's UTF-16 and Tcl's UTF-8.
std::wstring to_wide(std::string_view utf8) {
  const int size = static_cast<int>(utf8.size());
  std::wstring out(
      static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), static_cast<int>(out.size()));
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  const int size = static_cast<int>(wide.size());
  std::string out(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0,
                                                          nullptr, nullptr)),
                  '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), static_cast<int>(out.size()),
                      nullptr, nullptr);
  return out;
}

Tcl_Obj* new_string(std::string_view text) {
  return Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
}

// A resource of the executable as bytes; empty when missing.
std::string_view resource_bytes(HMODULE module, const wchar_t* name, const wchar_t* type) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return {};
  return std::string_view(static_cast<const char*>(data), SizeofResource(module, found));
}

// "image create photo <name> -data <png>", the PNG as a byte array: as a string it
// would be read as UTF-8 and mangled.
bool create_photo(Tcl_Interp* interp, const std::string& name, std::string_view png) {
  Tcl_Obj* command = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(command);
  for (const std::string_view word :
       std::initializer_list<std::string_view>{"image", "create", "photo", name, "-data"}) {
    Tcl_ListObjAppendElement(nullptr, command, new_string(word));
  }
  Tcl_ListObjAppendElement(nullptr, command,
                           Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(png.data()),
                                               static_cast<int>(png.size())));
  const int rc = Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL);
  Tcl_DecrRefCount(command);
  return rc == TCL_OK;
}

Tcl_Obj* new_list(std::initializer_list<std::string_view> items) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const std::string_view item : items)
    Tcl_ListObjAppendElement(nullptr, list, new_string(item));
  return list;
}

// The program's link time, from its PE header: the time its built-in files report.
int64_t build_time() {
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->FileHeader.TimeDateStamp;
}

}  // namespace

Tcl_Interp* create_interpreter(const char* argv0) {
  // Tcl_FindExecutable reads the system's encoding at once, from the first folder on
  // disk that looks like Tcl's library (TCL_LIBRARY, lib\tcl8.6 above the program's
  // folder), where a planted file could be anything: an encoding that names itself
  // makes Tcl recurse until the stack overflows. Tcl_CreateInterp starts Tcl without
  // reading a file; then the built-in files are mounted and made the one place for
  // encodings, and only then is the system's encoding looked for.
  Tcl_Interp* interp = Tcl_CreateInterp();
  const std::string_view archive =
      resource_bytes(GetModuleHandleW(nullptr), L"VASKEL_SCRIPTS", RT_RCDATA);
  // When this fails, Tcl_Init says what is missing; the encoding stays a built-in one.
  mount_memory_files(archive, kRoot, build_time());
  Tcl_Obj* encodings = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(encodings);
  Tcl_ListObjAppendElement(nullptr, encodings, new_string(kLibrary + "/tcl8.6/encoding"));
  Tcl_SetEncodingSearchPath(encodings);
  Tcl_DecrRefCount(encodings);
  Tcl_FindExecutable(argv0);
  return interp;
}

void prepare_tcl_library(Tcl_Interp* interp) {
  // Tcl_Init takes a set tcl_library as the one place to look, before TCL_LIBRARY.
  Tcl_SetVar2Ex(interp, "tcl_library", nullptr, new_string(kLibrary + "/tcl8.6"), TCL_GLOBAL_ONLY);
}

bool prepare_tk_library(Tcl_Interp* interp) {
  // init.tcl put TCLLIBPATH and lib above the program's folder into auto_path, where
  // packages and autoload indexes are looked for: only the built-in folders stay, set
  // before anything is autoloaded (the module code below is the first).
  if (Tcl_SetVar2Ex(interp, "auto_path", nullptr, new_list({kLibrary + "/tcl8.6", kLibrary}),
                    TCL_GLOBAL_ONLY) == nullptr) {
    return false;
  }
  // The module paths are set when tm.tcl loads: from the library's folder, lib above the
  // program's folder and TCL8_x_TM_PATH. Loading it now, only the library's stay.
  if (tcl_call(interp, {"::tcl::tm::path", "list"}) != TCL_OK) return false;
  Tcl_Obj* found = Tcl_GetObjResult(interp);
  Tcl_IncrRefCount(found);
  const int removed = tcl_call(interp, {"::tcl::tm::path", "remove"}, found);
  Tcl_DecrRefCount(found);
  if (removed != TCL_OK) return false;
  if (tcl_call(interp, {"::tcl::tm::roots", kLibrary}) != TCL_OK) return false;  // one path

  // Tk_Init takes a set tk_library as the one place to look, before TK_LIBRARY.
  if (Tcl_SetVar2Ex(interp, "tk_library", nullptr, new_string(kLibrary + "/tk8.6"),
                    TCL_GLOBAL_ONLY) == nullptr) {
    return false;
  }

  // Tk's texts (its dialogs' buttons, its error box) in the user's language: msgcat
  // would take it from LANG or the registry, which the build has no package for.
  // Loaded before Tk, which then reads its catalogues for that language.
  if (tcl_call(interp, {"package", "require", "msgcat"}) != TCL_OK) return false;
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  const std::string locale = GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0
                                 ? msgcat_locale(to_utf8(name))
                                 : "";
  return locale.empty() || tcl_call(interp, {"::msgcat::mclocale", locale}) == TCL_OK;
}

void prepare_option_database(Tcl_Interp* interp) {
  // Tk fills its option database when an option is first looked up, from ~/.Xdefaults
  // on Windows; "option clear" only makes the next lookup read it again. So it is
  // filled now, while HOME names the built-in tree, which has no such file, and Tk's
  // later additions go into that database. The window looks as designed, whatever
  // the user's files say.
  Tcl_Obj* home = Tcl_GetVar2Ex(interp, "env", "HOME", TCL_GLOBAL_ONLY);
  if (home != nullptr) Tcl_IncrRefCount(home);
  Tcl_SetVar2Ex(interp, "env", "HOME", new_string(kRoot), TCL_GLOBAL_ONLY);
  tcl_call(interp, {"option", "clear"});
  tcl_call(interp, {"option", "get", ".", "vaskel", "Vaskel"});
  if (home != nullptr) {
    Tcl_SetVar2Ex(interp, "env", "HOME", home, TCL_GLOBAL_ONLY);
    Tcl_DecrRefCount(home);
  } else {
    Tcl_UnsetVar2(interp, "env", "HOME", TCL_GLOBAL_ONLY);
  }
  Tcl_ResetResult(interp);
}

void use_program_icon(Tcl_Interp* interp) {
  // Tk's window class carries the program's icon, but only at the sizes Windows picks
  // from it, and "wm iconbitmap -default <exe>" depends on the shell extracting the icon
  // (Wine's gives a generic one). So the photos come from the images of the
  // executable's first icon, which are PNG, for "wm iconphoto".
  const HMODULE self = GetModuleHandleW(nullptr);
  const std::string_view group = resource_bytes(self, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  // The group: three 16-bit words (the last the image count), then 14 bytes per image
  // ending in the 16-bit id of its RT_ICON resource.
  if (group.size() < 6) return;
  const auto word_at = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(group[at]) |
                                 static_cast<unsigned char>(group[at + 1]) << 8);
  };
  const unsigned count = word_at(4);
  std::vector<std::string> photos;
  for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= group.size(); ++i) {
    const unsigned id = word_at(6 + 14 * i + 12);
    const auto png = resource_bytes(self, MAKEINTRESOURCEW(id), RT_ICON);
    if (png.substr(0, 8) != "\x89PNG\r\n\x1a\n") continue;
    const unsigned side = static_cast<unsigned char>(group[6 + 14 * i]);
    const std::string name = "::vaskel_icon" + std::to_string(side == 0 ? 256 : side);
    if (create_photo(interp, name, png)) photos.push_back(name);
  }
  if (photos.empty()) return;
  Tcl_Obj* command = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(command);
  for (const char* word : {"wm", "iconphoto", ".", "-default"}) {
    Tcl_ListObjAppendElement(nullptr, command, Tcl_NewStringObj(word, -1));
  }
  for (const auto& name : photos) Tcl_ListObjAppendElement(nullptr, command, new_string(name));
  Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL);
  Tcl_DecrRefCount(command);
}

void report_startup_error(const char* title, const char* text) {
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONERROR);
}
