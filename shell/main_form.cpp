/*
 * Builds the music extractor's main window and gives the archive code a small set of calls to
 * drive it. Create makes the form, registers this record and two file dialogs with it, then has
 * CreateControls add the controls and tie clicks and selection changes to pak handlers. Those
 * handlers receive the MainForm, whose short methods at the end run the dialogs, set texts and
 * rows and read the selection. The form owns the record, dialogs and controls, so they go when its
 * window goes.
 */
#include "shell/main_form.h"

#include <memory>

#include "shell/core/handlers.h"
#include "shell/gui/app_win.h"

namespace {

// A COLORREF is laid out as 0x00BBGGRR, so red is the lowest byte and blue the highest of the
// three.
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
  // The position is provisional, since CentreOnScreen moves the window below; the size is the one
  // LockSize later fixes.
  gui::Form* window = gui::Form::Create(
      {.parent = parent, .caption = kCaption, .x = 181, .y = 100, .width = 353, .height = 279});
  if (!window) return nullptr;
  window->SetMainWindow(true);
  // Registered before the dialogs and controls: the form frees newest first, so the controls,
  // whose callbacks capture this record, are gone before it is.
  MainForm* self = window->Own(std::move(record));
  // Must be set before CreateControls, which takes the parent handle from it and, through Add,
  // registers the controls with it.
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

// Takes a pointer to the member to fill, from which T follows, so one function serves every kind
// of control here. T needs a static Create returning a unique_ptr. When that is empty, Own
// registers nothing, the member becomes null and the result is false.
template <class T, class Args>
bool MainForm::Add(T* MainForm::*control, const Args& args) {
  this->*control = Window->Own(T::Create(args));
  return this->*control != nullptr;
}

// The order of the chain matters: && goes on only after success, so ContactGroupBox is already set
// when the two link labels read its hwnd(). Their positions count from the group box: the web link
// at 16, 64 stands at 192, 176 in the form's client area.
bool MainForm::CreateControls() {
  const HWND form = Window->hwnd();
  // Both fonts come from the shared cache, which keeps them until finalization, so they are not
  // released here.
  const HFONT standard = gui::BoldFont(kStandardFace, 1);
  const HFONT title = gui::BoldFont(kTitleFace, 13);
  const HCURSOR hand = LoadCursorA(nullptr, IDC_HAND);
  using gui::LabelKind;

  // The ten controls in the order they are made, each stopping the rest
  // when the system refuses it. Positions are in the parent's client area;
  // every label and the group box are transparent over the window's silver.
  const bool made =
      Add(&MainForm::FileSizeLabel,
          gui::LabelArgs{.control = {.parent = form, .x = 176, .y = 16, .text = pak::FileSizeText(0),
                                     .font = standard, .transparent = true},
                         .autoSize = true}) &&
      Add(&MainForm::TitleLabel,
          gui::LabelArgs{.control = {.parent = form, .x = 180, .y = 206, .width = 163, .height = 31,
                                     .text = "Gravemire music extractor by Zelvan", .font = title,
                                     .textColor = kRed, .transparent = true},
                         .kind = LabelKind::WrapCentred}) &&
      Add(&MainForm::HintLabel,
          gui::LabelArgs{.control = {.parent = form, .x = 184, .y = 128, .width = 153, .height = 33,
                                     .text = kHintText, .font = standard, .transparent = true},
                         .kind = LabelKind::WrapLeft}) &&
      Add(&MainForm::FileCountLabel,
          gui::LabelArgs{.control = {.parent = form, .x = 40, .y = 0, .text = pak::FileCountText(0),
                                     .font = standard, .transparent = true},
                         .autoSize = true}) &&
      Add(&MainForm::OpenArchiveButton,
          gui::ControlArgs{.parent = form, .x = 176, .y = 72, .width = 161, .height = 22,
                           .text = "Open archive", .font = standard}) &&
      Add(&MainForm::EntryList,
          gui::ListBoxArgs{.control = {.parent = form, .x = 8, .y = 16, .width = 164, .height = 233,
                                       .text = "", .backColor = gui::kWindowColor}}) &&
      Add(&MainForm::ContactGroupBox,
          gui::ControlArgs{.parent = form, .x = 176, .y = 112, .width = 169, .height = 132,
                           .text = "", .transparent = true}) &&
      Add(&MainForm::WebLinkLabel,
          gui::LabelArgs{.control = {.parent = ContactGroupBox->hwnd(), .x = 16, .y = 64, .width = 145,
                                     .height = 17, .text = kWebAddress, .font = standard, .cursor = hand,
                                     .textColor = kBlue, .transparent = true}}) &&
      Add(&MainForm::MailLinkLabel,
          gui::LabelArgs{.control = {.parent = ContactGroupBox->hwnd(), .x = 19, .y = 80, .width = 137,
                                     .height = 22, .text = kMailAddress, .font = standard, .cursor = hand,
                                     .textColor = kBlue, .transparent = true}}) &&
      Add(&MainForm::SaveFileButton,
          gui::ControlArgs{.parent = form, .x = 176, .y = 40, .width = 161, .height = 22,
                           .text = "Save file", .font = standard});
  if (!made) return false;

  // Callbacks are attached only once every control exists, because the handlers reach the other
  // controls through this object.
  OpenArchiveButton->onClick = [this] { pak::OpenArchive(*this); };
  EntryList->onSelectionChanged = [this] { pak::SelectEntry(*this); };
  // Stays off until EnableSaveButton is called; nothing below turns it off again.
  SaveFileButton->SetEnabled(false);
  SaveFileButton->onClick = [this] { pak::SaveEntry(*this); };
  return true;
}

bool MainForm::ShowOpenArchiveDialog() { return OpenArchiveDialog->Execute(); }

// Of use only after a confirmed showing: a cancel empties the name, even one chosen earlier.
std::string MainForm::OpenArchiveFileName() { return OpenArchiveDialog->fileName(); }

bool MainForm::ShowSaveEntryDialog() { return SaveEntryDialog->Execute(); }

std::string MainForm::SaveEntryFileName() { return SaveEntryDialog->fileName(); }

// The label sizes itself to its text, so this also changes its bounds and repaints the form
// beneath the old and new ones.
void MainForm::SetFileCountText(const std::string& text) { FileCountLabel->SetText(text); }

void MainForm::SetFileSizeText(const std::string& text) { FileSizeLabel->SetText(text); }

// An index equal to the row count appends, so an empty list is filled in rising order from 0.
void MainForm::SetEntryRow(int index, const std::string& text) { EntryList->SetRow(index, text); }

void MainForm::DeleteEntryRowsFrom(int first) { EntryList->DeleteRowsFrom(first); }

// Can be -1, so check the result before using it as an index.
int MainForm::CurrentEntryIndex() { return EntryList->CurrentIndex(); }

void MainForm::EnableSaveButton() { SaveFileButton->SetEnabled(true); }

void MainForm::ShowMessage(const std::string& text) {
  gui::app::ShowMessageBox(Window->hwnd(), text, Window->Text(), MB_OK | MB_SETFOREGROUND);
}
