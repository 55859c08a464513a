#include "web/save_names.h"

#include <unordered_map>
#include <unordered_set>

namespace gmeweb {

namespace {
std::string Key(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}
}  // namespace

std::string SaveName(const pakx::Entry& e, pakx::ContentType type, pakx::CodePage cp) {
  return pakx::WithExtension(pakx::SafeFileName(e.RawName(), e.index, cp), type);
}

std::vector<std::string> UniqueSaveNames(const pakx::Directory& dir, const std::vector<NamedEntry>& items,
                                         pakx::CodePage cp) {
  std::vector<std::string> names;
  names.reserve(items.size());
  std::unordered_set<std::string> taken;
  for (const NamedEntry& item : items) {
    names.push_back(SaveName(dir.entries[item.position], item.type, cp));
    taken.insert(Key(names.back()));
  }
  std::unordered_set<std::string> seen;
  // Numbers below the next one are taken for good: the set only grows.
  std::unordered_map<std::string, unsigned> next;
  for (std::string& name : names) {
    const std::string key = Key(name);
    if (seen.insert(key).second) continue;
    unsigned& n = next.try_emplace(key, 1).first->second;
    for (;; ++n) {
      std::string candidate = pakx::NumberedName(name, n);
      if (taken.insert(Key(candidate)).second) {
        name = std::move(candidate);
        break;
      }
    }
  }
  return names;
}

}  // namespace gmeweb
