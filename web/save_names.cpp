#include "web/save_names.h"

#include "libpak/output_name.h"

namespace gmeweb {

std::string SaveName(const pakx::Entry& e, pakx::ContentType type, pakx::CodePage cp) {
  return pakx::OutputName(e, type, cp);
}

std::vector<std::string> UniqueSaveNames(const pakx::Directory& dir, const std::vector<NamedEntry>& items,
                                         pakx::CodePage cp) {
  std::vector<pakx::PlanRow> candidates;
  candidates.reserve(items.size());
  for (const NamedEntry& item : items)
    candidates.push_back({SaveName(dir.entries[item.position], item.type, cp), item.position});
  // The zip is unpacked into a folder the page cannot see: plan for an
  // empty one that ignores case, the strictest place it may end up in.
  pakx::Plan plan = pakx::PlanIntoEmptyFolder(std::move(candidates), true);
  std::vector<std::string> names;
  names.reserve(plan.rows.size());
  for (pakx::PlanRow& row : plan.rows) names.push_back(std::move(row.name));
  return names;
}

}  // namespace gmeweb
