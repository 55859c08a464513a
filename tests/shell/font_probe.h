// What the font probe hands back across processes. The probe DLL is hooked
// into the program's user-interface thread; there it reads the logical font
// of a control, which another process cannot do with the control's HFONT,
// and the window's icon.
#pragma once

#include <windows.h>

namespace e2e {

inline constexpr const char kFontProbeMessage[] = "gme-e2e-font-probe";
inline constexpr const char kFontProbeMapping[] = "gme-e2e-font-probe-result";

struct FontProbeResult {
  LONG answered;  // 1 once the probe ran for the control asked about
  HWND control;
  HFONT font;     // WM_GETFONT inside the program; null for the system font
  LONG hasLogFont;
  LOGFONTA logFont;
  HICON bigIcon;  // WM_GETICON ICON_BIG inside the program (Wine answers 0 across processes)
  LONG iconWidth, iconHeight;
};

}  // namespace e2e
