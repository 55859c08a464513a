// `pakx extract`.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "pakx/archive_file.h"
#include "pakx/check.h"
#include "pakx/commands.h"
#include "pakx/copy.h"
#include "pakx/interrupt.h"
#include "pakx/report.h"
#include "pakx/select.h"

namespace pakx {

namespace {

char Fold(char c) { return io::kFoldsCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Key(std::string_view name) {
  std::string k(name);
  for (char& c : k) c = Fold(c);
  return k;
}

// Orders names as the file system tells them apart, without copies.
bool KeyLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Fold(x) < Fold(y); });
}
bool KeyEqual(const std::string& a, const std::string& b) { return !KeyLess(a, b) && !KeyLess(b, a); }

// One progress line on a terminal's standard error, at most ten times a second.
class Progress {
 public:
  Progress(bool on, std::size_t entries, uint64_t bytes) : on_(on), entries_(entries), bytes_(bytes) {
    if (on_) io::Current().StdHandle(io::Std::Err, &err_);
  }
  void Bytes(uint64_t n) {
    done_ += n;
    Tick(false);
  }
  void Entry() {
    ++entriesDone_;
    Tick(false);
  }
  void Finish() {
    if (!on_ || width_ == 0) return;
    const std::string blank = "\r" + std::string(width_, ' ') + "\r";
    io::WriteFully(io::Current(), err_, blank.data(), blank.size());
  }

 private:
  void Tick(bool force) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    char line[160];
    std::snprintf(line, sizeof line, "pakx: %zu/%zu entries, %.1f/%.1f MiB, %.1f MiB/s", entriesDone_, entries_,
                  done_ / 1048576.0, bytes_ / 1048576.0, seconds > 0 ? done_ / 1048576.0 / seconds : 0.0);
    std::string text = "\r";
    text += line;
    const std::size_t length = text.size() - 1;
    if (length < width_) text += std::string(width_ - length, ' ');
    width_ = std::max(width_, length);
    io::WriteFully(io::Current(), err_, text.data(), text.size());
  }

  bool on_;
  std::size_t entries_, entriesDone_ = 0;
  uint64_t bytes_, done_ = 0;
  io::Handle err_ = io::kNoHandle;
  std::size_t width_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_;
};

// Kept small: there is one per entry, 100,000 in large archives.
struct Item {
  std::string name;      // final file name
  uint32_t position = 0; // into dir.entries
  bool exists = false;
  bool isArchive = false;  // the existing file is the archive itself
  bool skip = false;
};

// Output errors after which every further entry would fail the same way.
bool StopsEverything(int err) {
#ifdef EDQUOT
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC || err == EROFS;
}

bool UnnamedUnsupported(int err) {
  return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EISDIR || err == EINVAL;
}
bool LinkUnsupported(int err) {
  return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EPERM || err == ENOENT;
}

}  // namespace

int RunExtract(const ExtractOptions& o) {
  io::Io& io = io::Current();
  ArchiveFile a;
  if (const int code = OpenArchive(o.archive, &a)) return code;
  const std::vector<Entry>& entries = a.dir.entries;
  const Selection sel = Select(a.dir, o.selectors, o.codePage);
  if (!sel.unmatched.empty()) {
    for (const std::string& s : sel.unmatched) Error("no entry matches '" + s + "'");
    return kExitUsage;
  }
  int exitCode = kExitOk;
  for (const std::string& p : a.dir.problems) {
    Error("'" + a.path + "': " + p);
    exitCode = kExitPartial;
  }

  // Plan every name before anything is written.
  std::vector<Item> items;
  items.reserve(sel.positions.size());
  uint64_t totalBytes = 0;
  HeadReader heads(a, kTypeProbeSize, &sel.positions);
  for (std::size_t k = 0; k < sel.positions.size(); ++k) {
    if (const int sig = InterruptSignal()) return 128 + sig;  // nothing written yet
    const uint32_t pos = sel.positions[k];
    const Entry& e = entries[pos];
    const std::string defect = EntryDefect(e, a.dir.fileSize);
    if (!defect.empty()) {
      Error(EntryLabel(e, o.codePage) + ": " + defect);
      exitCode = kExitPartial;
      continue;
    }
    unsigned char head[kTypeProbeSize];
    std::size_t got = 0;
    if (const int err = heads.Read(k, head, &got)) {
      Error(EntryLabel(e, o.codePage) + ": " + CannotMessage("read", a.path, err));
      exitCode = kExitPartial;
      continue;
    }
    const ContentType type = DetectType({head, got});
    Item item;
    item.position = pos;
    item.name = WithExtension(SafeFileName(e.RawName(), e.index, o.codePage), type);
    items.push_back(std::move(item));
    totalBytes += static_cast<uint64_t>(e.size);
  }

  io::Handle dir = io::kNoHandle;
  int err = io.OpenDir(o.outDir, &dir);
  if (err != 0 && err != ENOENT) {
    Error(CannotMessage("open", o.outDir, err));
    return kExitPartial;
  }
  const bool dirExisted = err == 0;
  if (dirExisted) {
    for (Item& item : items) {
      io::FileId id;
      const int s = io.StatAt(dir, item.name, &id);
      if (s == 0) {
        item.exists = true;
        item.isArchive = id == a.id;
      } else if (s != ENOENT) {
        // Unknown is not absent: writing could replace a file that is there.
        Error(CannotMessage("check", io::JoinPath(o.outDir, item.name), s));
        io.CloseDir(dir);
        return kExitPartial;
      }
    }
  }

  // Collisions among the planned names, in directory order.
  std::vector<uint32_t> order(items.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return KeyLess(items[x].name, items[y].name); });
  std::vector<int32_t> firstWithName(items.size(), -1);  // earlier item with the same name
  for (std::size_t i = 1; i < order.size(); ++i)
    if (KeyEqual(items[order[i]].name, items[order[i - 1]].name))
      firstWithName[order[i]] = firstWithName[order[i - 1]] >= 0 ? firstWithName[order[i - 1]]
                                                                 : static_cast<int32_t>(order[i - 1]);
  order.clear();
  order.shrink_to_fit();

  const auto shown = [&](const Item& item) { return "'" + io::JoinPath(o.outDir, item.name) + "'"; };
  switch (o.collision) {
    case Collision::Refuse: {
      bool refused = false;
      for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const Entry& e = entries[item.position];
        if (item.exists) {
          Error(shown(item) + " exists (" + EntryLabel(e, o.codePage) + ")");
          refused = true;
        }
        if (firstWithName[i] >= 0) {
          Error("entries " + std::to_string(entries[items[firstWithName[i]].position].index) + " and " +
                std::to_string(e.index) + " both extract to " + shown(item));
          refused = true;
        }
      }
      if (refused) {
        Error("nothing extracted; choose --overwrite, --skip-existing or --rename");
        if (dir != io::kNoHandle) io.CloseDir(dir);
        return kExitPartial;
      }
      break;
    }
    case Collision::Overwrite:
      break;
    case Collision::SkipExisting:
      for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].exists || firstWithName[i] >= 0) items[i].skip = true;
      break;
    case Collision::Rename: {
      // A new name is free on disk, unplanned, and no entry's own name.
      std::unordered_set<std::string> taken;
      for (const Item& item : items) taken.insert(Key(item.name));
      for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        if (!item.exists && firstWithName[i] < 0) continue;
        for (unsigned n = 1;; ++n) {
          std::string candidate = NumberedName(item.name, n);
          if (taken.count(Key(candidate))) continue;
          if (dirExisted && io.StatAt(dir, candidate, nullptr) != ENOENT) continue;
          taken.insert(Key(candidate));
          item.name = std::move(candidate);
          item.exists = false;
          item.isArchive = false;
          break;
        }
      }
      break;
    }
  }

  if (!dirExisted) {
    err = io::MakeDirs(io, o.outDir);
    if (err == 0) err = io.OpenDir(o.outDir, &dir);
    if (err != 0) {
      Error(CannotMessage("create", o.outDir, err));
      return kExitPartial;
    }
  }

  // Temporaries start with a dot, which no safe name does.
  const std::string tempStem =
      ".pakx-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007) + "-";
  unsigned tempCounter = 0;
  const auto createTemp = [&](io::Handle d, std::string* temp, io::Handle* out) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      *temp = tempStem + std::to_string(tempCounter++) + ".tmp";
      err = io.CreateAt(d, *temp, out);
    }
    return err;
  };
  bool unnamedFiles = true;  // until the file system turns them down
  bool stopped = false;
  Progress progress(!o.quiet && [&] {
    io::Handle h = io::kNoHandle;
    return io.StdHandle(io::Std::Err, &h) == 0 && io.IsTerminal(h);
  }(), items.size(), totalBytes);
  Copier copier(io);
  const auto onBytes = [&](uint64_t n) { progress.Bytes(n); };
  std::size_t left = items.size();
  for (const Item& item : items) {
    if (InterruptSignal() != 0) break;  // between files: nothing unfinished
    --left;
    const Entry& e = entries[item.position];
    progress.Entry();
    if (item.skip) continue;
    if (item.exists && item.isArchive) {
      Error(EntryLabel(e, o.codePage) + ": refusing to overwrite the archive " + shown(item));
      exitCode = kExitPartial;
      continue;
    }
    // An unnamed file needs no rename and leaves nothing behind if pakx
    // dies; a file that is there can only be replaced by a rename.
    bool unnamed = unnamedFiles && !item.exists;
    std::string temp;
    int createErr = 0;
    for (;;) {
      io::Handle out = io::kNoHandle;
      temp.clear();
      err = ENOSYS;
      if (unnamed) {
        err = io.CreateUnnamedAt(dir, &out);
        if (UnnamedUnsupported(err)) unnamedFiles = unnamed = false;
      }
      if (!unnamed) err = createTemp(dir, &temp, &out);
      if (err != 0) {
        createErr = err;
        break;
      }
      const CopyResult r = copier.Copy(a.handle, static_cast<uint64_t>(e.offset), static_cast<uint64_t>(e.size),
                                       out, onBytes);
      if (r.status == CopyStatus::Interrupted) {
        io.Close(out);
        if (!unnamed) io.UnlinkAt(dir, temp);
        io.CloseDir(dir);
        progress.Finish();
        Error("interrupted; removed the unfinished " + shown(item));
        return 128 + r.err;
      }
      std::string failure;
      int failErr = 0;
      bool linked = false, skipped = false;
      if (unnamed && r.status == CopyStatus::Done) {
        err = io.LinkAt(out, dir, item.name);
        if (err == EEXIST && o.collision == Collision::Overwrite) {
          // The name appeared meanwhile: replace it as a temporary would.
          for (int attempt = 0; attempt < 100; ++attempt) {
            temp = tempStem + std::to_string(tempCounter++) + ".tmp";
            err = io.LinkAt(out, dir, temp);
            if (err != EEXIST) break;
          }
          if (err != 0) temp.clear();
        } else if (err == EEXIST && o.collision == Collision::SkipExisting) {
          skipped = true;
        } else if (LinkUnsupported(err)) {
          // Written but cannot be named: this entry again, the other way.
          io.Close(out);
          unnamedFiles = unnamed = false;
          continue;
        }
        linked = err == 0;
        if (err != 0 && !skipped) failure = CannotMessage("create", io::JoinPath(o.outDir, item.name), failErr = err);
      }
      const int closeErr = io.Close(out);
      const std::string named = !temp.empty() ? temp : linked ? item.name : std::string();
      if (failure.empty() && !skipped) {
        switch (r.status) {
          case CopyStatus::Done:
            if (closeErr != 0) failure = CannotMessage("write", io::JoinPath(o.outDir, item.name), failErr = closeErr);
            break;
          case CopyStatus::ReadFailed: failure = CannotMessage("read", a.path, r.err); break;
          case CopyStatus::WriteFailed:
            failure = CannotMessage("write", io::JoinPath(o.outDir, item.name), failErr = r.err);
            break;
          case CopyStatus::EndsEarly:
            failure =
                "the archive ends after " + std::to_string(r.copied) + " of " + std::to_string(e.size) + " bytes";
            break;
          case CopyStatus::Interrupted: break;
        }
      }
      if (failure.empty() && !temp.empty()) {
        err = io.RenameAt(dir, temp, item.name);
        if (err != 0) failure = CannotMessage("rename", io::JoinPath(o.outDir, temp), err) + " to " + shown(item);
      }
      if (!failure.empty()) {
        if (!named.empty()) io.UnlinkAt(dir, named);
        Error(EntryLabel(e, o.codePage) + ": " + failure);
        exitCode = kExitPartial;
        if (StopsEverything(failErr)) {
          if (left > 0) Error("stopped; " + std::to_string(left) + " more entries not extracted");
          stopped = true;
        }
      }
      break;
    }
    if (stopped) break;
    if (createErr != 0) {
      Error(EntryLabel(e, o.codePage) + ": " +
            CannotMessage("create", io::JoinPath(o.outDir, unnamed ? item.name : temp), createErr));
      exitCode = kExitPartial;
      if (StopsEverything(createErr)) break;
    }
  }
  progress.Finish();
  io.CloseDir(dir);
  if (const int sig = InterruptSignal()) return 128 + sig;
  return exitCode;
}

}  // namespace pakx
