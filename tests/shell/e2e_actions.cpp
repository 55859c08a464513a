/*
 * Plays the user's part against the program's window: a click or key goes out, then the code waits
 * until the window shows the outcome. OpenDialog and SaveDialog bring up a file dialog, and
 * OpenArchive and SaveEntry build on them to confirm a path and let the program settle. The last
 * two functions need no window: one runs a command-line tool and collects its output, the other
 * reads a number from an executable's header.
 */
#include "tests/shell/e2e_actions.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

#include <fstream>

namespace e2e {

ArchiveFile::ArchiveFile(const paktest::TempDir& dir, const std::string& name, Bytes b)
    : path(dir.File(name)), bytes(std::move(b)) {
  // Writes the member, since the parameter `b` has been moved from by now.
  paktest::WriteFile(path, bytes);
}

void ArchiveFile::ExpectUnchanged() const {
  EXPECT_TRUE(paktest::ReadFile(path) == bytes) << path << " was changed";
}

HWND OpenDialog(const App& app) {
  app.Click(app.openButton);
  return app.WaitForPopup("Open");
}

void OpenArchive(const App& app, const std::string& path) {
  HWND dialog = OpenDialog(app);
  ASSERT_NE(dialog, nullptr) << "no open dialog after clicking Open archive";
  EXPECT_EQ(::GetWindow(dialog, GW_OWNER), app.main());
  // A null result means the dialog took the path without asking back. A failed ASSERT leaves just
  // this function, so the calling scenario runs on.
  HWND question = dialogs::Confirm(app, dialog, path);
  ASSERT_EQ(question, nullptr) << "the open dialog asked: " << dialogs::MessageText(question);
  app.Settle();
}

HWND SaveDialog(const App& app) {
  app.Click(app.saveButton);
  return app.WaitForPopup("Save As");
}

void SaveEntry(const App& app, const std::string& path, int type) {
  HWND dialog = SaveDialog(app);
  ASSERT_NE(dialog, nullptr) << "no save dialog after clicking Save file";
  EXPECT_EQ(::GetWindow(dialog, GW_OWNER), app.main());
  if (type >= 0) dialogs::ChooseType(dialog, type);
  if (HWND question = dialogs::Confirm(app, dialog, path)) {
    dialogs::PressButton(question, IDYES);
    // After "yes" the save dialog still has to close; settling earlier could come before the save.
    WaitUntil([&] { return !::IsWindow(dialog); });
  }
  app.Settle();
}

void SelectByClick(const App& app, int row, const std::string& expected) {
  app.ClickRow(row);
  // The click is handled in the program's own time, so the label is polled and not read once.
  EXPECT_TRUE(WaitUntil([&] { return app.FileSizeText() == expected; }))
      << "row " << row << ": size label reads \"" << app.FileSizeText() << "\", expected \"" << expected << "\"";
  EXPECT_EQ(ListSelection(app.entryList), row);
  app.Settle();
}

void SelectNextByKey(const App& app, const std::string& expected) {
  // Read before the key is posted, as the check below expects exactly one row further down.
  const int before = ListSelection(app.entryList);
  ::PostMessageA(app.entryList, WM_KEYDOWN, VK_DOWN, 0x00500001);
  ::PostMessageA(app.entryList, WM_KEYUP, VK_DOWN, 0xC0500001);
  EXPECT_TRUE(WaitUntil([&] { return app.FileSizeText() == expected; }))
      << "after Down: size label reads \"" << app.FileSizeText() << "\", expected \"" << expected << "\"";
  EXPECT_EQ(ListSelection(app.entryList), before + 1);
  app.Settle();
}

void ExpectMessageAndDismiss(const App& app, const std::string& text) {
  HWND box = app.WaitForPopup(kCaption);
  ASSERT_NE(box, nullptr) << "no message box \"" << text << "\"";
  EXPECT_EQ(dialogs::MessageText(box), text);
  EXPECT_EQ(::GetWindow(box, GW_OWNER), app.main());
  EXPECT_FALSE(::IsWindowEnabled(app.main())) << "the message box is not modal to the window";
  dialogs::PressButton(box, IDOK);
  WaitUntil([&] { return !::IsWindow(box); });
  app.Settle();
}

FatalReport DismissFatalReport(App& app) {
  FatalReport report;
  HWND box = app.WaitForPopup("Error");
  // Without a box the defaults stand: `shown` false and the exit code STILL_ACTIVE.
  if (!box) return report;
  report.shown = true;
  report.text = dialogs::MessageText(box);
  EXPECT_EQ(::GetWindow(box, GW_OWNER), nullptr) << "the report box has an owner";
  // Has to be checked before OK is pressed, because OK ends the program.
  EXPECT_TRUE(::IsWindow(app.main())) << "the window was destroyed before the report";
  dialogs::PressButton(box, IDOK);
  report.exitCode = app.WaitForExit();
  return report;
}

std::string SizeText(int size) { return "Current file size " + std::to_string(size); }
std::string CountText(int count) { return std::to_string(count) + " files in archive"; }

PakxRun RunPakx(const std::string& arguments) {
  PakxRun run;
  const paktest::TempDir logDir;
  const std::string log = logDir.File("pakx.log");
  // TRUE makes the log handle inheritable, so the child can write to it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = ::CreateFileA(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    run.output = "cannot create " + log;
    return run;
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // The quotes keep a program path with spaces together as one argument.
  std::string commandLine = "\"" + config().pakx + "\" " + arguments;
  const BOOL started = ::CreateProcessA(config().pakx.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  ::CloseHandle(out);
  if (!started) {
    run.output = "cannot start " + config().pakx + " (error " + std::to_string(::GetLastError()) + ")";
    return run;
  }
  // After 60 seconds the run is ended with exit code 124. Termination is asynchronous, so the
  // second wait is needed before the exit code is final and the log complete.
  if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 124);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::GetExitCodeProcess(pi.hProcess, &run.exitCode);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  const Bytes printed = paktest::ReadFile(log);
  run.output.assign(printed.begin(), printed.end());
  return run;
}

DWORD ImageSizeOf(const std::string& exe) {
  std::ifstream in(exe, std::ios::binary);
  unsigned char dos[64] = {};
  in.read(reinterpret_cast<char*>(dos), sizeof dos);
  // Little-endian offset of the PE header. With bytes 80 00 00 00 it is 128, and the size is read
  // at 128 + 80 = 208. An unreadable file leaves zeros, and the result is 0.
  const DWORD peAt = dos[0x3C] | dos[0x3D] << 8 | dos[0x3E] << 16 | dos[0x3F] << 24;
  // Signature (4) + file header (20), then SizeOfImage at 56 in the optional header.
  in.seekg(peAt + 4 + 20 + 56);
  unsigned char size[4] = {};
  in.read(reinterpret_cast<char*>(size), sizeof size);
  return size[0] | size[1] << 8 | size[2] << 16 | size[3] << 24;
}

}  // namespace e2e
