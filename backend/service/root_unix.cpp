/*
 * Checks the effective user ID, so a set-user-ID root start passes too.
 */
#include <unistd.h>

#include "backend/service/commands.h"

namespace zel::service {

base::Error requireRoot() {
  if (::geteuid() != 0) {
    return base::Error("root privileges are required");
  }
  return {};
}

}  // namespace zel::service
