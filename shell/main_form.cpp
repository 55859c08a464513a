#include "shell/main_form.h"

#include <memory>

#include "archive/handlers.h"
#include "shell/gui/app_win.h"

namespace {

constexpr COLORREF kSilver = 0xC0C0C0;
constexpr COLORREF kRed = 0x0000FF;
constexpr COLORREF kBlue = 0xFF0000;

constexpr char kStandardFace[] = "MS Sans Serif";
// Not a typo of ours: the title asks for this face by this name.
constexpr char kTitleFace[] = "Ms San Serif";

constexpr char kHintText[] = "All music in \"\\data\\02\" archive file";
constexpr char kWebAddress[] = "www.gme.example";
constexpr char kMailAddress[] = "music@gme.example";

constexpr DWORD kOpenFlags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY |
                             OFN_OVERWRITEPROMPT | OFN_EXPLORER | OFN_LONGNAMES;
constexpr DWORD kSaveFlags =
    OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER | OFN_LONGNAMES;

}  // namespace

MainForm* MainForm::Create(HWND parent) {
  auto record = std::unique_ptr<MainForm>(new MainForm);
  gui::FormArgs args;
  args.parent = parent;
  args.caption = kCaption;
  args.x = 181;
  args.y = 100;
  args.width = 353;
  args.height = 279;
  gui::Form* window = gui::Form::Create(args);
  if (!window) return nullptr;
  window->SetMainWindow(true);
  MainForm* self = window->Own(std::move(record));
  self->Window = window;

  window->SetDoubleBuffered(true);
  window->RemoveStyle(WS_MAXIMIZEBOX);
  window->SetIcon(LoadIconA(gui::Instance(), "IC"));
  window->SetBackColor(kSilver);

  self->OpenArchiveDialog = window->Own(std::make_unique<gui::FileDialog>(
      gui::FileDialogArgs{.kind = gui::FileDialogKind::Open, .filter = "", .defaultExtension = "*.*", .flags = kOpenFlags}));
  self->SaveEntryDialog = window->Own(std::make_unique<gui::FileDialog>(
      gui::FileDialogArgs{.kind = gui::FileDialogKind::Save,
                          .filter = "Ogg files|*.ogg|Wav files|*.wav",
                          .defaultExtension = "*.ogg",
                          .flags = kSaveFlags}));

  if (!self->CreateControls()) {
    window->Release();  // frees the record too
    return nullptr;
  }

  self->OpenArchiveDialog->SetOwner(window->hwnd());
  self->SaveEntryDialog->SetOwner(window->hwnd());
  window->CentreOnScreen();
  window->LockSize();
  return self;
}

bool MainForm::CreateControls() {
  HWND form = Window->hwnd();
  HFONT standard = gui::BoldFont(kStandardFace, 1);
  HCURSOR hand = LoadCursorA(nullptr, IDC_HAND);

  gui::LabelArgs fileSize;
  fileSize.parent = form;
  fileSize.x = 176, fileSize.y = 16;
  fileSize.text = pak::FileSizeText(0);
  fileSize.font = standard;
  fileSize.transparent = true;
  fileSize.autoSize = true;
  FileSizeLabel = Window->Own(gui::Label::Create(fileSize));
  if (!FileSizeLabel) return false;

  gui::LabelArgs title;
  title.parent = form;
  title.kind = gui::LabelKind::WrapCentred;
  title.x = 180, title.y = 206, title.width = 163, title.height = 31;
  title.text = "Gravemire music extractor by Zelvan";
  title.font = gui::BoldFont(kTitleFace, 13);
  title.textColor = kRed;
  title.transparent = true;
  TitleLabel = Window->Own(gui::Label::Create(title));
  if (!TitleLabel) return false;

  gui::LabelArgs hint;
  hint.parent = form;
  hint.kind = gui::LabelKind::WrapLeft;
  hint.x = 184, hint.y = 128, hint.width = 153, hint.height = 33;
  hint.text = kHintText;
  hint.font = standard;
  hint.transparent = true;
  HintLabel = Window->Own(gui::Label::Create(hint));
  if (!HintLabel) return false;

  gui::LabelArgs fileCount;
  fileCount.parent = form;
  fileCount.x = 40, fileCount.y = 0;
  fileCount.text = pak::FileCountText(0);
  fileCount.font = standard;
  fileCount.transparent = true;
  fileCount.autoSize = true;
  FileCountLabel = Window->Own(gui::Label::Create(fileCount));
  if (!FileCountLabel) return false;

  gui::ButtonArgs open;
  open.parent = form;
  open.x = 176, open.y = 72, open.width = 161, open.height = 22;
  open.text = "Open archive";
  open.font = standard;
  open.onClick = [this] { pak::OpenArchive(*this); };
  OpenArchiveButton = Window->Own(gui::Button::Create(open));
  if (!OpenArchiveButton) return false;

  gui::ListBoxArgs entries;
  entries.parent = form;
  entries.x = 8, entries.y = 16, entries.width = 164, entries.height = 233;
  entries.backColor = gui::kWindowColor;
  entries.onSelectionChanged = [this] { pak::SelectEntry(*this); };
  EntryList = Window->Own(gui::ListBox::Create(entries));
  if (!EntryList) return false;

  gui::ControlArgs contact;
  contact.parent = form;
  contact.x = 176, contact.y = 112, contact.width = 169, contact.height = 132;
  contact.transparent = true;
  ContactGroupBox = Window->Own(gui::GroupBox::Create(contact));
  if (!ContactGroupBox) return false;

  gui::LabelArgs web;
  web.parent = ContactGroupBox->hwnd();
  web.x = 16, web.y = 64, web.width = 145, web.height = 17;
  web.text = kWebAddress;
  web.font = standard;
  web.textColor = kBlue;
  web.cursor = hand;
  web.transparent = true;
  WebLinkLabel = Window->Own(gui::Label::Create(web));
  if (!WebLinkLabel) return false;

  gui::LabelArgs mail = web;
  mail.x = 19, mail.y = 80, mail.width = 137, mail.height = 22;
  mail.text = kMailAddress;
  MailLinkLabel = Window->Own(gui::Label::Create(mail));
  if (!MailLinkLabel) return false;

  gui::ButtonArgs save;
  save.parent = form;
  save.x = 176, save.y = 40, save.width = 161, save.height = 22;
  save.text = "Save file";
  save.font = standard;
  SaveFileButton = Window->Own(gui::Button::Create(save));
  if (!SaveFileButton) return false;
  SaveFileButton->SetEnabled(false);
  SaveFileButton->onClick = [this] { pak::SaveEntry(*this); };
  return true;
}

bool MainForm::ShowOpenArchiveDialog() { return OpenArchiveDialog->Execute(); }

std::string MainForm::OpenArchiveFileName() { return OpenArchiveDialog->fileName(); }

bool MainForm::ShowSaveEntryDialog() { return SaveEntryDialog->Execute(); }

std::string MainForm::SaveEntryFileName() { return SaveEntryDialog->fileName(); }

void MainForm::SetFileCountText(const std::string& text) { FileCountLabel->SetText(text); }

void MainForm::SetFileSizeText(const std::string& text) { FileSizeLabel->SetText(text); }

void MainForm::SetEntryRow(int index, const std::string& text) { EntryList->SetRow(index, text); }

void MainForm::DeleteEntryRowsFrom(int first) { EntryList->DeleteRowsFrom(first); }

int MainForm::CurrentEntryIndex() { return EntryList->CurrentIndex(); }

void MainForm::EnableSaveButton() { SaveFileButton->SetEnabled(true); }

void MainForm::ShowMessage(const std::string& text) {
  gui::app::ShowMessageBox(Window->hwnd(), text, Window->Caption(), MB_OK | MB_SETFOREGROUND);
}
