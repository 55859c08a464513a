#include "shell/gui/gui_win.h"

#include <cstring>
#include <vector>

#include "shell/core/fatal.h"

namespace gui {

namespace {

HINSTANCE instance = nullptr;

struct CachedBrush {
  COLORREF color;
  HBRUSH brush;
};
struct CachedFont {
  LOGFONTA fields;
  HFONT font;
};

// Plain vectors: a window program holds a handful of each.
std::vector<CachedBrush>& Brushes() {
  static std::vector<CachedBrush> brushes;
  return brushes;
}
std::vector<CachedFont>& Fonts() {
  static std::vector<CachedFont> fonts;
  return fonts;
}

// Runs after every window is gone (normal end) or while the window still
// stands (fatal end); in both cases nothing paints with these any more.
void Finalize() {
  for (auto& b : Brushes()) DeleteObject(b.brush);
  Brushes().clear();
  for (auto& f : Fonts()) DeleteObject(f.font);
  Fonts().clear();
}

}  // namespace

COLORREF ResolveColor(COLORREF color) {
  if (color & kSystemColor) return GetSysColor(static_cast<int>(color & 0xFF));
  return color;
}

HBRUSH SolidBrush(COLORREF color) {
  // System brushes belong to the system and are never deleted.
  if (color & kSystemColor) return GetSysColorBrush(static_cast<int>(color & 0xFF));
  for (auto& b : Brushes()) {
    if (b.color == color) return b.brush;
  }
  HBRUSH brush = CreateSolidBrush(color);
  if (brush) Brushes().push_back({color, brush});
  return brush;
}

HFONT Font(const LOGFONTA& fields) {
  for (auto& f : Fonts()) {
    if (std::memcmp(&f.fields, &fields, sizeof fields) == 0) return f.font;
  }
  HFONT font = CreateFontIndirectA(&fields);
  if (font) Fonts().push_back({fields, font});
  return font;
}

HFONT BoldFont(const char* face, LONG height) {
  LOGFONTA fields = {};
  fields.lfHeight = height;
  fields.lfWeight = FW_BOLD;
  fields.lfCharSet = DEFAULT_CHARSET;
  std::strncpy(fields.lfFaceName, face, LF_FACESIZE - 1);
  return Font(fields);
}

void EndIfOutOfMemory(DWORD systemError) {
  if (systemError == ERROR_NOT_ENOUGH_MEMORY || systemError == ERROR_OUTOFMEMORY) pak::OutOfMemory();
}

void Initialize(HINSTANCE inst) {
  instance = inst;
  pak::AddFinalizer(Finalize);
}

HINSTANCE Instance() { return instance; }

}  // namespace gui
