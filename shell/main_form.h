// The program's one window: the record of the window and its twelve
// components, built once by Create, and the operations the archive
// handlers need of it.
#pragma once

#include "shell/core/window_port.h"
#include "shell/gui/button_win.h"
#include "shell/gui/file_dialog_win.h"
#include "shell/gui/form_win.h"
#include "shell/gui/label_win.h"
#include "shell/gui/list_box_win.h"

class MainForm : public gui::Object, public pak::WindowPort {
 public:
  static constexpr char kCaption[] = "Gravemire music extractor";

  // Builds the window hidden, with every control and both dialogs, and
  // makes it the main window. The record is registered with the window and
  // freed with it. Nullptr when the system refuses a window; nothing of it
  // is left then.
  static MainForm* Create(HWND parent);

  // Not owned by the record: the window owns the record and everything in
  // it, in this order.
  gui::Form* Window = nullptr;
  gui::ListBox* EntryList = nullptr;
  gui::Label* FileCountLabel = nullptr;
  gui::Label* FileSizeLabel = nullptr;
  gui::Button* OpenArchiveButton = nullptr;
  gui::FileDialog* OpenArchiveDialog = nullptr;
  gui::Button* SaveFileButton = nullptr;
  gui::FileDialog* SaveEntryDialog = nullptr;
  gui::Label* TitleLabel = nullptr;
  gui::Label* HintLabel = nullptr;
  gui::GroupBox* ContactGroupBox = nullptr;
  gui::Label* WebLinkLabel = nullptr;
  gui::Label* MailLinkLabel = nullptr;

  // pak::WindowPort
  bool ShowOpenArchiveDialog() override;
  std::string OpenArchiveFileName() override;
  bool ShowSaveEntryDialog() override;
  std::string SaveEntryFileName() override;
  void SetFileCountText(const std::string& text) override;
  void SetFileSizeText(const std::string& text) override;
  void SetEntryRow(int index, const std::string& text) override;
  void DeleteEntryRowsFrom(int first) override;
  int CurrentEntryIndex() override;
  void EnableSaveButton() override;
  void ShowMessage(const std::string& text) override;

 private:
  MainForm() = default;
  bool CreateControls();
  // Makes one control from `args` into `control`, owned by the window.
  template <class T, class Args>
  bool Add(T* MainForm::*control, const Args& args);
};
