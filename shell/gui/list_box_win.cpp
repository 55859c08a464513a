#include "shell/gui/list_box_win.h"

namespace gui {

std::unique_ptr<ListBox> ListBox::Create(const ListBoxArgs& args) {
  ControlArgs placed = args.control;
  if (placed.width == 0) placed.width = kDefaultWidth;
  auto list = std::unique_ptr<ListBox>(new ListBox);
  list->SetDoubleBuffered(args.doubleBuffered);
  // No LBS_NOINTEGRALHEIGHT: the system may shorten it to whole rows.
  if (!list->CreateControl("LISTBOX", LBS_NOTIFY | LBS_HASSTRINGS | WS_VSCROLL, WS_EX_CLIENTEDGE,
                           placed)) {
    return nullptr;
  }
  return list;
}

int ListBox::Count() const { return static_cast<int>(SendMessageA(hwnd(), LB_GETCOUNT, 0, 0)); }

void ListBox::SetRow(int index, const std::string& text) {
  SendMessageA(hwnd(), LB_DELETESTRING, index, 0);
  SendMessageA(hwnd(), LB_INSERTSTRING, index, reinterpret_cast<LPARAM>(text.c_str()));
}

void ListBox::DeleteRowsFrom(int first) {
  const int count = Count();
  if (first >= count) return;
  // Redrawn row by row, thousands of rows take seconds (under Wine above
  // all); with redraw off the list and its scroll bar are drawn once.
  SendMessageA(hwnd(), WM_SETREDRAW, FALSE, 0);
  // From the end down, so no row moves before it is deleted.
  for (int i = count - 1; i >= first; --i) SendMessageA(hwnd(), LB_DELETESTRING, i, 0);
  SendMessageA(hwnd(), WM_SETREDRAW, TRUE, 0);
  RedrawWindow(hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME);
}

int ListBox::CurrentIndex() const { return static_cast<int>(SendMessageA(hwnd(), LB_GETCURSEL, 0, 0)); }

void ListBox::OnNotify(WORD code) {
  if (code == LBN_SELCHANGE && onSelectionChanged) onSelectionChanged();
}

LRESULT ListBox::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  if (doubleBuffered()) {
    switch (msg) {
      case WM_ERASEBKGND:
        return 1;  // the buffered paint fills everything
      case WM_PAINT:
        // wParam non-zero: someone hands us a DC to print into; paint there.
        if (wp == 0) {
          Paint([this](HDC dc) {
            // Start from the list's own background, in case its paint
            // leaves gaps; then the list paints its rows and the empty
            // space below them itself when handed a DC with WM_PAINT.
            auto brush = reinterpret_cast<HBRUSH>(SendMessageA(GetParent(hwnd()), WM_CTLCOLORLISTBOX,
                                                               reinterpret_cast<WPARAM>(dc),
                                                               reinterpret_cast<LPARAM>(hwnd())));
            RECT client;
            GetClientRect(hwnd(), &client);
            FillRect(dc, &client, brush ? brush : GetSysColorBrush(COLOR_WINDOW));
            CallBase(WM_PAINT, reinterpret_cast<WPARAM>(dc), 0);
          });
          return 0;
        }
        break;
    }
  }
  return Control::HandleMessage(msg, wp, lp);
}

}  // namespace gui
