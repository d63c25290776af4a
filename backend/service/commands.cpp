/*
 * Turns an argument list into one command and an exit status. run picks the command by its first
 * argument and passes the rest to probe, serve or oneShot, the common path of init, apply and
 * restore. Each gives back an Error, which run prints and turns into status 1. Managers are built
 * by makeManager once the options have parsed, and in oneShot the root check comes before any
 * configuration is loaded or hardware changed.
 */
#include "backend/service/commands.h"

#include <fmt/format.h>

#include <array>
#include <ostream>

#include "internal/appliance/identity.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"

namespace zel::service {
namespace {

using appliance::Manager;
using base::Error;

constexpr std::string_view kUsage =
    "usage: zel-module <serve|probe|init|apply|restore|version> [options]\n";

struct ProbeReport {
  std::string CPUModel;
  std::vector<appliance::Package> Packages;
  appliance::Profile Profile;
};

constexpr auto jsonFields(base::json::Tag<ProbeReport>) {
  using base::json::field;
  // These keys are the names printed by probe --json, so renaming one changes the output its
  // readers see.
  return std::tuple{field("cpu_model", &ProbeReport::CPUModel),
                    field("packages", &ProbeReport::Packages),
                    field("profile", &ProbeReport::Profile)};
}

// init, apply and restore: options, then the root check, then the action.
Error oneShot(std::string_view command, std::span<const std::string> args, std::ostream& err) {
  // Options come before privileges, so a bad command line is reported as such even to a user who
  // is not root.
  auto manager = commonFlags(command, args, err);
  if (!manager) {
    return manager.error();
  }
  if (Error e = requireRoot()) {
    return e;
  }
  Manager& m = **manager;
  // Capturing err by reference is sound because the Manager ends with this function, before the
  // caller's stream does.
  m.sys.warn = [&err](const Error& problem) {
    err << "zel-module: warning: " << problem.message() << '\n';
  };
  if (command == "init") {
    // init differs from apply only in this explicit load, whose failure ends the command before
    // anything is applied.
    if (auto cfg = m.LoadOrCreateConfig(); !cfg) {
      return cfg.error();
    }
    return m.ApplyCurrent();
  }
  if (command == "apply") {
    return m.ApplyCurrent();
  }
  Error restored = m.Restore();
  // A mismatch counts as success, so the command exits with 0; any other restore error is passed
  // on.
  if (base::is(restored, appliance::errCPUModelMismatch)) {
    err << "zel-module: skipped restoring power and fan state captured on different hardware\n";
    return {};
  }
  return restored;
}

}  // namespace

std::unique_ptr<Manager> makeManager(const ManagerOptions& options) {
  auto m = std::make_unique<Manager>();
  m->sys.Root = options.root;
  m->ConfigPath = options.configPath;
  m->StatePath = options.statePath;
  m->Version = std::string(kVersion);
  return m;
}

base::Result<std::unique_ptr<Manager>> commonFlags(std::string_view command,
                                                   std::span<const std::string> args,
                                                   std::ostream& err) {
  base::FlagSet flags(std::string(command), err);
  // These are references, not copies: parse puts the given values behind them, so they are read
  // only after it.
  const std::string& config = flags.stringFlag("config", "", "config file");
  const std::string& state = flags.stringFlag("state", "", "state file");
  const std::string& root =
      flags.stringFlag("sys-root", "/", "alternate system root (testing only)");
  if (Error e = flags.parse(args)) {
    return base::fail(e);
  }
  if (config.empty() || state.empty()) {
    return base::fail(Error("--config and --state are required"));
  }
  return makeManager({.root = root, .configPath = config, .statePath = state});
}

Error probe(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  base::FlagSet flags("probe", err);
  const std::string& root = flags.stringFlag("sys-root", "/", "alternate system root");
  const bool& json = flags.boolFlag("json", false, "JSON output");
  if (Error e = flags.parse(args)) {
    return e;
  }
  auto m = makeManager({.root = root});
  // Nothing is printed until model, profile and packages are all known, so a failure leaves `out`
  // untouched.
  auto model = appliance::CPUModel(m->sys);
  if (!model) {
    return model.error();
  }
  auto profile = appliance::DetectProfile(*model);
  if (!profile) {
    return profile.error();
  }
  auto packages = appliance::DiscoverPackages(m->sys);
  if (!packages) {
    return packages.error();
  }
  if (json) {
    ProbeReport report{*model, std::move(*packages), std::move(*profile)};
    out << base::json::marshal(report) << '\n';
  } else {
    out << fmt::format("CPU: {}\nProfile: {}\nRAPL packages: {}\n", *model, profile->ID,
                       packages->size());
  }
  return {};
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& command = args.front();
  std::span<const std::string> rest = args.subspan(1);
  if (command == "version") {
    out << kVersion << '\n';
    return 0;
  }
  // A default Error means success; it tests true only when it holds a failure.
  Error result;
  if (command == "probe") {
    result = probe(rest, out, err);
  } else if (command == "serve") {
    result = serve(rest, err);
  } else if (command == "init" || command == "apply" || command == "restore") {
    result = oneShot(command, rest, err);
  } else {
    err << kUsage;
    return 2;
  }
  // Flushed before the error is written, so that the output comes first when both streams share a
  // destination.
  out.flush();
  if (result) {
    err << "zel-module: " << result.message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace zel::service
