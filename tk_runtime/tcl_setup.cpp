/*
 * Brings up Tcl, then Tk, with the platform's steps between them, stopping at the first failure so
 * its reason stays in the interpreter; also turns locale names into msgcat's form.
 */
#include "tk_runtime/tcl_setup.h"

#include <tk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tk_runtime/tk_runtime.h"

bool start_tcl_and_tk(Tcl_Interp* interp) {
  prepare_tcl_library(interp);
  if (Tcl_Init(interp) != TCL_OK || !prepare_tk_library(interp) || Tk_Init(interp) != TCL_OK) {
    return false;
  }
  prepare_option_database(interp);
  use_program_icon(interp);
  return true;
}

std::string msgcat_locale(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  name = name.substr(0, name.find('_'));  // a sort order ("de-DE_phoneb")
  std::vector<std::string> parts;
  // An empty name still yields one empty part, so parts[0] exists below.
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find('-', start), name.size());
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  const auto letters = [](const std::string& part, size_t low, size_t high) {
    return part.size() >= low && part.size() <= high &&
           part.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
  };
  if (!letters(parts[0], 2, 3)) return {};
  std::string locale = parts[0];
  size_t next = 1;
  std::string script;
  if (next < parts.size() && letters(parts[next], 4, 4)) script = parts[next++];
  // The script precedes the region in the input but follows it in the result; other scripts are
  // skipped: "zh-Hant-TW" gives "zh_tw", "uz-Cyrl-UZ" gives "uz_uz_cyrillic".
  if (next < parts.size() && letters(parts[next], 2, 2)) locale += "_" + parts[next];
  if (script == "latn") locale += "_latin";
  if (script == "cyrl") locale += "_cyrillic";
  return locale;
}
