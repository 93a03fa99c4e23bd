// Tcl and Tk are linked into vaskel.exe, and their script libraries travel inside it as
// a resource, served to Tcl from memory below a fixed path. The path names no folder on
// disk, so it holds whatever the executable's own path holds (Tcl 8.6 cannot open a
// path with characters beyond the Basic Multilingual Plane), and nothing is unpacked.
// Tcl is told where its library is through the interpreter rather than TCL_LIBRARY,
// which the server would inherit.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher_app.h"
#include "launcher/memory_files.h"
#include "launcher/tcl_setup.h"
#include "probes/windows_util.h"

namespace {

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

}  // namespace

void prepare_tcl_library(Tcl_Interp* interp) {
  // "//./" starts a device path on Windows: Tcl's look at the disk while normalising it
  // ends at once, and no network share is ever asked about.
  constexpr std::string_view kRoot = "//./vaskel";
  const std::string_view archive =
      resource_bytes(GetModuleHandleW(nullptr), L"VASKEL_SCRIPTS", RT_RCDATA);
  if (!mount_memory_files(archive, kRoot)) return;  // Tcl_Init then says what is missing
  const std::string library = std::string(kRoot) + "/lib/tcl8.6";

  // Tcl_FindExecutable looked for the system encoding before the library was there
  // and settled for a fallback: now that the encodings can be found, ask again.
  Tcl_Obj* encodings = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(encodings);
  Tcl_ListObjAppendElement(nullptr, encodings, new_string(library + "/encoding"));
  Tcl_SetEncodingSearchPath(encodings);
  Tcl_DecrRefCount(encodings);
  Tcl_DString name;
  Tcl_SetSystemEncoding(nullptr, Tcl_GetEncodingNameFromEnvironment(&name));
  Tcl_DStringFree(&name);

  // Tcl_Init takes a set tcl_library as the one place to look; Tk then finds tk8.6
  // beside it through auto_path.
  Tcl_SetVar2Ex(interp, "tcl_library", nullptr, new_string(library), TCL_GLOBAL_ONLY);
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

void report_startup_error(const char* text) {
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(APP_TITLE).c_str(), MB_OK | MB_ICONERROR);
}
