// A window for the archive handlers without a window: dialogs answer from
// a script of results, and everything the handlers show is recorded.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "shell/core/window_port.h"

namespace paktest {

class FakeWindow : public pak::WindowPort {
 public:
  // What the next showing of a dialog returns: a confirmed path, or a
  // cancel (nullopt-like: empty string with confirmed = false).
  struct DialogAnswer {
    bool confirmed;
    std::string path;
  };
  void AnswerOpen(std::string path) { openAnswers.push_back({true, std::move(path)}); }
  void CancelOpen() { openAnswers.push_back({false, {}}); }
  void AnswerSave(std::string path) { saveAnswers.push_back({true, std::move(path)}); }
  void CancelSave() { saveAnswers.push_back({false, {}}); }
  void Select(int index) { currentIndex = index; }

  bool ShowOpenArchiveDialog() override { return Show(openAnswers, openFileName, openShown); }
  std::string OpenArchiveFileName() override { return openFileName; }
  bool ShowSaveEntryDialog() override { return Show(saveAnswers, saveFileName, saveShown); }
  std::string SaveEntryFileName() override { return saveFileName; }

  void SetFileCountText(const std::string& text) override { fileCountText = text; }
  void SetFileSizeText(const std::string& text) override { fileSizeText = text; }
  void SetEntryRow(int index, const std::string& text) override;
  void DeleteEntryRowsFrom(int first) override;
  int CurrentEntryIndex() override { return currentIndex; }
  void EnableSaveButton() override { saveEnabled = true; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }

  // State as the window would show it.
  std::string fileCountText = "0 files in archive";
  std::string fileSizeText = "Current file size 0";
  std::vector<std::string> rows;
  int currentIndex = -1;
  bool saveEnabled = false;
  std::vector<std::string> messages;
  std::string openFileName, saveFileName;
  int openShown = 0, saveShown = 0;
  std::deque<DialogAnswer> openAnswers, saveAnswers;

 private:
  static bool Show(std::deque<DialogAnswer>& answers, std::string& fileName, int& shown);
};

}  // namespace paktest
