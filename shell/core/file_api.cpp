/*
 * Keeps one replaceable FileApi pointer; while it is null, callers get SystemFileApi() instead.
 */
#include "shell/core/file_api.h"

namespace sysio {

namespace {
FileApi* installed = nullptr;  // not owned
}  // namespace

FileApi& CurrentFileApi() { return installed ? *installed : SystemFileApi(); }

FileApi* InstallFileApi(FileApi* api) {
  FileApi* previous = installed;
  installed = api;
  return previous;
}

}  // namespace sysio
