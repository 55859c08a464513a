#include "web/save_names.h"

#include "libpak/extract_plan.h"

namespace gmeweb {

namespace {
// The zip is unpacked into a folder the page cannot see: plan for an empty
// one that ignores case, the strictest place it may end up in.
class EmptyFolderIgnoringCase : public pakx::NameLookup {
 public:
  int Find(const std::string&, Found* found) override {
    *found = Found::Nothing;
    return 0;
  }
  int FoldsCase(bool* folds) override {
    *folds = true;
    return 0;
  }
};
}  // namespace

std::string SaveName(const pakx::Entry& e, pakx::ContentType type, pakx::CodePage cp) {
  return pakx::WithExtension(pakx::SafeFileName(e.RawName(), e.index, cp), type);
}

std::vector<std::string> UniqueSaveNames(const pakx::Directory& dir, const std::vector<NamedEntry>& items,
                                         pakx::CodePage cp) {
  std::vector<pakx::PlanRow> candidates;
  candidates.reserve(items.size());
  for (const NamedEntry& item : items)
    candidates.push_back({SaveName(dir.entries[item.position], item.type, cp), item.position});
  EmptyFolderIgnoringCase folder;
  pakx::Plan plan = pakx::MakePlan(std::move(candidates), pakx::Collision::Rename, folder);
  std::vector<std::string> names;
  names.reserve(plan.rows.size());
  for (pakx::PlanRow& row : plan.rows) names.push_back(std::move(row.name));
  return names;
}

}  // namespace gmeweb
