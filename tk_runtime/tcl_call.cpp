/*
 * Builds a command as a Tcl list and evaluates its elements as finished words, so spaces, brackets
 * or dollar signs in them are not substituted.
 */
#include "tk_runtime/tk_runtime.h"

int tcl_call(Tcl_Interp* interp, std::initializer_list<std::string_view> words) {
  return tcl_call(interp, words, nullptr);
}

int tcl_call(Tcl_Interp* interp, std::initializer_list<std::string_view> words,
             Tcl_Obj* more_words) {
  Tcl_Obj* command = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(command);
  for (const auto word : words) {
    Tcl_ListObjAppendElement(nullptr, command,
                             Tcl_NewStringObj(word.data(), static_cast<int>(word.size())));
  }
  if (more_words != nullptr) Tcl_ListObjAppendList(nullptr, command, more_words);
  int count = 0;
  Tcl_Obj** objv = nullptr;
  Tcl_ListObjGetElements(nullptr, command, &count, &objv);
  const int rc = Tcl_EvalObjv(interp, count, objv, TCL_EVAL_GLOBAL);
  // objv points into the list's own storage, so the list is held until the evaluation has
  // returned.
  Tcl_DecrRefCount(command);
  return rc;
}

std::string tcl_result(Tcl_Interp* interp) {
  int length = 0;
  const char* text = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &length);
  // The length is passed on, so the copy does not depend on a terminator.
  return std::string(text, static_cast<size_t>(length));
}
