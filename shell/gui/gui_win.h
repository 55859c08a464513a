// The control layer's module state: the instance windows are made under,
// and the GDI objects shared by every control, which live until the
// program-wide finalization.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace gui {

// Anything a window owns and frees together with itself.
struct Object {
  virtual ~Object() = default;
};

// 0x80000000 + n stands for system colour n; it is looked up when painting.
inline constexpr COLORREF kSystemColor = 0x80000000;
inline constexpr COLORREF kWindowTextColor = kSystemColor + COLOR_WINDOWTEXT;
inline constexpr COLORREF kWindowColor = kSystemColor + COLOR_WINDOW;
inline constexpr COLORREF kButtonFaceColor = kSystemColor + COLOR_BTNFACE;
// No colour of our own: the system paints as it would.
inline constexpr COLORREF kNoColor = 0x1FFFFFFF;

COLORREF ResolveColor(COLORREF color);

// A brush of the colour. Ours, kept until finalization; do not delete it.
HBRUSH SolidBrush(COLORREF color);

// A font made with CreateFontIndirectA from exactly these fields. Ours,
// shared by every control asking for the same fields, kept until
// finalization; do not delete it.
HFONT Font(const LOGFONTA& fields);
// Font() of a bold face at `height`: weight 700, DEFAULT_CHARSET, every
// other field 0.
HFONT BoldFont(const char* face, LONG height);

// Called with the system's last error after it refused a window: when the
// refusal is for want of memory, the program ends with the out-of-memory
// report (pak::OutOfMemory); any other refusal returns.
void EndIfOutOfMemory(DWORD systemError);

// Initializes the module and registers its finalization (pak::AddFinalizer).
void Initialize(HINSTANCE instance);
HINSTANCE Instance();

}  // namespace gui
