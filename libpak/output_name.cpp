/*
 * Names an entry's output file from its raw name, index and content type, and plans renames
 * against a lookup that finds nothing, so no disk is touched.
 */
#include "libpak/output_name.h"

#include <utility>

namespace libpak {

ContentType NamingType(const Inspector& inspector, uint32_t position) {
  return inspector.TypeKnown(position) ? inspector.Type(position) : ContentType::Data;
}

std::string OutputName(const Entry& e, ContentType type, CodePage cp) {
  return WithExtension(SafeFileName(e.RawName(), e.index, cp), type);
}

Plan PlanIntoEmptyFolder(std::vector<PlanRow> candidates, bool foldsCase) {
  EmptyFolder folder(foldsCase);
  return MakePlan(std::move(candidates), Collision::Rename, folder);
}

}  // namespace libpak
