#include "web/save_names.h"

#include "libpak/output_name.h"

namespace gmeweb {

std::string SaveName(const libpak::Entry& e, libpak::ContentType type, libpak::CodePage cp) {
  return libpak::OutputName(e, type, cp);
}

std::vector<std::string> UniqueSaveNames(const libpak::Directory& dir, const std::vector<NamedEntry>& items,
                                         libpak::CodePage cp) {
  std::vector<libpak::PlanRow> candidates;
  candidates.reserve(items.size());
  for (const NamedEntry& item : items)
    candidates.push_back({SaveName(dir.entries[item.position], item.type, cp), item.position});
  // The zip is unpacked into a folder the page cannot see: plan for an
  // empty one that ignores case, the strictest place it may end up in.
  libpak::Plan plan = libpak::PlanIntoEmptyFolder(std::move(candidates), true);
  std::vector<std::string> names;
  names.reserve(plan.rows.size());
  for (libpak::PlanRow& row : plan.rows) names.push_back(std::move(row.name));
  return names;
}

}  // namespace gmeweb
