// The cheapest smartctl there can be: the same healthy report for any drive, whatever it is
// asked. With it on the search path, a scan's cost is the daemon's own work and the spawns.
#include <unistd.h>

#include <string_view>

int main() {
  constexpr std::string_view kReport =
      R"({"smart_status":{"passed":true},"power_mode":"ACTIVE","temperature":{"current":40}})"
      "\n";
  return ::write(STDOUT_FILENO, kReport.data(), kReport.size()) ==
                 static_cast<ssize_t>(kReport.size())
             ? 0
             : 1;
}
