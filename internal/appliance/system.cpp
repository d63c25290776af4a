/*
 * Maps paths and file operations onto the tree under Root and hands the work to the injected
 * FileAccess, so a prepared tree and the real machine take the same calls.
 */
#include "internal/appliance/system.h"

namespace zel::appliance {

// With Root "/srv/t", "/proc/stat" gives "/srv/t/proc/stat"; on the real root the path comes back
// as given, not cleaned.
std::string SystemRoot::rooted(std::string_view path) const {
  if (isRealRoot()) {
    return std::string(path);
  }
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  return base::cleanPath(Root + "/" + std::string(path));
}

std::vector<std::string> SystemRoot::glob(std::string_view pattern) const {
  return base::globBelow(Root, pattern, *files);
}

Result<std::string> SystemRoot::resolve(const std::string& path) const {
  return files->resolveBelow(isRealRoot() ? "/" : Root, path);
}

Error SystemRoot::replaceOwned(const std::string& path, std::string_view data, mode_t mode) const {
  Error err = files->replaceFile(path, data, mode);
  if (err && base::is(err, base::errNotDurable)) {
    if (warn) {
      warn(err);
    }
    return {};
  }
  return err;
}

}  // namespace zel::appliance
