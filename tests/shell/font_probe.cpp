// A WH_CALLWNDPROC hook that runs inside the program under test. When the
// driver sends a control the registered probe message, the hook reads that
// control's font and its LOGFONT there, where the font handle is valid, and
// leaves the result in a named shared block for the driver.
#include "tests/shell/font_probe.h"

namespace {

UINT ProbeMessage() {
  static const UINT message = ::RegisterWindowMessageA(e2e::kFontProbeMessage);
  return message;
}

void Answer(HWND control) {
  HANDLE mapping = ::OpenFileMappingA(FILE_MAP_WRITE, FALSE, e2e::kFontProbeMapping);
  if (!mapping) return;
  auto* result = static_cast<e2e::FontProbeResult*>(
      ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(e2e::FontProbeResult)));
  if (result) {
    e2e::FontProbeResult r{};
    r.control = control;
    r.font = reinterpret_cast<HFONT>(::SendMessageA(control, WM_GETFONT, 0, 0));
    r.hasLogFont = r.font && ::GetObjectA(r.font, sizeof r.logFont, &r.logFont) == sizeof r.logFont;
    r.bigIcon = reinterpret_cast<HICON>(::SendMessageA(control, WM_GETICON, ICON_BIG, 0));
    ICONINFO info{};
    if (r.bigIcon && ::GetIconInfo(r.bigIcon, &info)) {
      BITMAP mask{};
      ::GetObjectA(info.hbmMask, sizeof mask, &mask);
      r.iconWidth = mask.bmWidth;
      r.iconHeight = info.hbmColor ? mask.bmHeight : mask.bmHeight / 2;
      if (info.hbmColor) ::DeleteObject(info.hbmColor);
      ::DeleteObject(info.hbmMask);
    }
    r.answered = 1;
    *result = r;
    ::UnmapViewOfFile(result);
  }
  ::CloseHandle(mapping);
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK FontProbeHook(int code, WPARAM wParam,
                                                               LPARAM lParam) {
  if (code == HC_ACTION) {
    const auto* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (message->message == ProbeMessage()) Answer(message->hwnd);
  }
  return ::CallNextHookEx(nullptr, code, wParam, lParam);
}
