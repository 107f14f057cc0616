// LibEdit: the BSD line-editing library, loaded when a console view first
// edits a line on a terminal, so that no other start of the program pays for it.
#pragma once

#include <histedit.h>

#include <string>

/// The few libedit functions the console input uses.
struct LibEdit {
  EditLine* (*el_init)(const char* prog, FILE* in, FILE* out, FILE* err);
  void (*el_end)(EditLine* el);
  int (*el_set)(EditLine* el, int op, ...);
  const char* (*el_gets)(EditLine* el, int* count);
  const LineInfoW* (*el_wline)(EditLine* el);
  History* (*history_init)();
  void (*history_end)(History* h);
  int (*history)(History* h, HistEvent* ev, int op, ...);
};

/// Loads libedit once (thread-safe); nullptr when it cannot be loaded, with
/// the loader's message in *error.
const LibEdit* LoadLibEdit(std::string* error);
