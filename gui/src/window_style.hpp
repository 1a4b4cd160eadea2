// Looks shared by the tray's windows. FLTK; included by the window files only.
#pragma once
#include <FL/Enumerations.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>

#include <cstdint>

#include "join_code.hpp"

namespace tovmira {

inline Fl_Color rgb(uint32_t c) {
  return fl_rgb_color(static_cast<uchar>(c >> 16), static_cast<uchar>(c >> 8), static_cast<uchar>(c));
}

// The main button of a window: accent background, dark bold label.
inline Fl_Button* accent_button(Fl_Button* b) {
  b->color(rgb(COLOUR_ACCENT));
  b->labelcolor(rgb(COLOUR_ON_ACCENT));
  b->labelfont(FL_HELVETICA_BOLD);
  return b;
}

inline Fl_Box* window_heading(int x, int y, int w, int h, const char* text, int size) {
  auto* b = new Fl_Box(x, y, w, h, text);
  b->labelsize(size);
  b->labelfont(FL_HELVETICA_BOLD);
  b->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
  return b;
}

}  // namespace tovmira
