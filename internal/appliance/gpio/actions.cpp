// What a released hold does: the built-in actions and the administrator scripts.
#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "internal/appliance/gpio.h"
#include "internal/appliance/manager.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace zel::appliance {
namespace {

// A body saved from a Windows editor must still run: to bash a CR is part of the word before it.
std::string withUnixLineEnds(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\r') {
      text += body[i];
    } else if (i + 1 >= body.size() || body[i + 1] != '\n') {
      text += '\n';  // a lone CR; the CR of a CR LF pair is dropped before its LF
    }
  }
  return text;
}

}  // namespace

const Error errGPIOScriptTestRunning("gpio script test already running");

std::vector<std::string> gpioScriptEnvironment(std::vector<std::string> inherited,
                                               const GPIOEvent& event) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(event.Duration).count();
  inherited.push_back("ZEL_GPIO_BUTTON_ID=" + event.ButtonID);
  inherited.push_back("ZEL_GPIO_STAGE=" + event.Stage);
  inherited.push_back(fmt::format("ZEL_GPIO_DURATION_MS={}", ms));
  inherited.push_back("ZEL_GPIO_SCRIPT_NAME=" + (event.Script ? event.Script->Name : ""));
  return inherited;
}

GPIOActionResult executeGPIOScript(const base::ProcessRunner& processes,
                                   const std::stop_token& stop, const GPIOEvent& event,
                                   gpioDuration limit) {
  if (!event.Script) {
    return {.output = {}, .error = Error("gpio script is missing")};
  }
  const GPIOScript& script = *event.Script;
  const base::ProcessSpec spec{
      .program = "/bin/bash",
      // The body as a file of its own, not on standard input, where any command that reads its
      // input would take the rest of the script. /dev/fd/3 is the first extra file.
      .args = {"--noprofile", "--norc", "/dev/fd/3"},
      .env = gpioScriptEnvironment(base::environment(), event),
      .workDir = "/",
      .extraFiles = {withUnixLineEnds(script.Body)},
      .outputCap = gpioScriptOutputLimit,
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit),
      .mergeStderr = true,
      // A child that outlived the shell would keep running past the limit and could hold the
      // output pipe open, so the whole process group goes.
      .killProcessGroup = true,
  };
  const std::string failed = fmt::format("gpio script {} failed", base::quote(script.Name));
  auto ran = processes.run(spec, stop);
  if (!ran) {
    return {.output = {}, .error = Error::wrap(failed, ran.error())};
  }
  GPIOActionResult result{.output = std::string(base::trimSpace(ran->out)),
                          .error = {},
                          .exitCode = ran->exitCode,
                          .timedOut = ran->timedOut};
  if (ran->outTruncated) {
    result.output += "\n[输出已截断]";
  }
  if (ran->timedOut) {
    result.error = Error(fmt::format("gpio script {} timed out after {}", base::quote(script.Name),
                                     base::formatDuration(limit)));
  } else if (Error exit = ran->exitError()) {
    result.error = Error::wrap(failed, exit);
  }
  return result;
}

GPIOActionResult Manager::ExecuteGPIOActionContext(const std::stop_token& stop,
                                                   const GPIOEvent& event) {
  GPIOActionResult result;
  const std::string_view action = event.Action;
  if (action == "none" || action == "log") {
    // The loop has logged the event already.
  } else if (action == "refresh_storage" || action == "smart_check") {
    static_cast<void>(RefreshStorage(action == "smart_check", stop));
  } else if (action == "reapply_plugin") {
    result.error = ApplyCurrent();
  } else if (gpioScriptIDFromAction(action) && event.Script) {
    result = executeGPIOScript(*sys.processes, stop, event);
  } else {
    result.error = Error(fmt::format("unsupported gpio action {}", base::quote(action)));
  }
  SetGPIOActionError(result.error);
  counters.countButtonAction(event.ButtonID, !result.error);
  return result;
}

void Manager::SetGPIOActionError(const Error& err) {
  std::lock_guard lock(gpioMu);
  gpioRuntime.lastError = err.message();
}

Result<GPIOScriptTest> Manager::TestGPIOScript(std::string_view id, const base::Logger& logger,
                                               const std::stop_token& stop) {
  const std::unique_lock running(gpioScriptTestMu, std::try_to_lock);
  if (!running.owns_lock()) {
    return base::fail(errGPIOScriptTestRunning);
  }
  Result<Config> cfg = LoadOrCreateConfig();
  if (!cfg) {
    return base::fail(cfg.error());
  }
  const std::string action = fmt::format("{}{}", gpioScriptActionPrefix, id);
  std::optional<GPIOScript> script = gpioScriptForAction(cfg->GPIO, action);
  if (!script) {
    return base::fail(Error(fmt::format("未找到脚本 {}", base::quote(id))));
  }
  const GPIOEvent event{.ButtonID = {},
                        .Name = {},
                        .Duration = {},
                        .Stage = std::string(gpioTestStage),
                        .Action = action,
                        .Script = script,
                        .Kind = GPIOEventKind::action,
                        .Feedback = std::nullopt};
  const std::string who = fmt::format("stage={}", event.Stage);
  logger.logf("gpio script test {} action={}", who, action);
  const base::Clock::Instant started = sys.clock->monotonic();
  const GPIOActionResult result = executeGPIOScript(*sys.processes, stop, event);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(sys.clock->monotonic() - started);
  logGPIOActionResult(logger, who, action, result);
  return GPIOScriptTest{.ID = script->ID,
                        .Name = script->Name,
                        .Stage = event.Stage,
                        .ExitCode = result.exitCode,
                        .TimedOut = result.timedOut,
                        .DurationMS = took.count(),
                        .Output = result.output,
                        .Error = result.error.message()};
}

void logGPIOActionResult(const base::Logger& logger, std::string_view who, std::string_view action,
                         const GPIOActionResult& result) {
  // What a script prints is the script's to choose: escaped, it can neither break the line
  // nor forge another, nor send a terminal reading the log its control sequences.
  if (!result.output.empty()) {
    logger.logf("gpio script output {} action={}: {}", who, action,
                base::escapeLine(result.output));
  }
  if (result.error) {
    logger.logf("gpio action failed {} action={}: {}", who, action,
                base::escapeLine(result.error.message()));
  }
}

}  // namespace zel::appliance
