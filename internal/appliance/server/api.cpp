// The JSON endpoints: read the status and the history, change, apply and restore the configuration.
#include <string_view>
#include <utility>

#include "internal/appliance/server/http.h"
#include "internal/appliance/server/report.h"
#include "internal/appliance/status.h"

namespace zel::appliance::web {
namespace {

constexpr std::string_view kConfigForbidden = "仅管理员可以修改功耗、风扇与按键配置";
constexpr std::string_view kApplyForbidden = "仅管理员可以应用功耗、风扇与按键配置";
constexpr std::string_view kRestoreForbidden = "仅管理员可以恢复原始功耗与风扇配置";
constexpr std::string_view kBadConfigPrefix = "配置格式错误: ";

// Every successful call answers with the whole status, read after the operation has returned.
asio::awaitable<void> answerStatus(Exchange& x) {
  co_await x.offload([&x] {
    Status status = x.manager().Status();
    if (!isAdmin(x.request)) {
      hideAdministratorDetails(status);
    }
    writeJSON(x.response, http::status::ok, status);
  });
}

// Decodes the body into a `Record`, saves it with `save` and answers with the status.
template <class Record, class Save>
asio::awaitable<void> decodeAndSave(Exchange& x, Save save) {
  Record record;
  if (Error err = co_await decodeConfigRequest(x, record)) {
    writeError(x.response, http::status::bad_request,
               std::string(kBadConfigPrefix) + err.message());
    co_return;
  }
  if (Error err = co_await x.offload([&] { return save(x.manager(), std::move(record)); })) {
    writeError(x.response, http::status::bad_request, err.message());
    co_return;
  }
  co_await answerStatus(x);
}

// POST by an administrator, then `operation` with no body; its failure is the server's.
asio::awaitable<void> runOperation(Exchange& x, std::string_view forbidden,
                                   Error (Manager::*operation)()) {
  if (x.method() != "POST") {
    methodNotAllowed(x.response);
    co_return;
  }
  if (!isAdmin(x.request)) {
    writeError(x.response, http::status::forbidden, forbidden);
    co_return;
  }
  if (Error err = co_await x.offload([&] { return (x.manager().*operation)(); })) {
    writeError(x.response, http::status::internal_server_error, err.message());
    co_return;
  }
  co_await answerStatus(x);
}

}  // namespace

asio::awaitable<void> handleStatus(Exchange& x) {
  if (x.method() != "GET") {
    methodNotAllowed(x.response);
    co_return;
  }
  co_await answerStatus(x);
}

asio::awaitable<void> handleDebugReport(Exchange& x) {
  if (x.method() != "GET") {
    methodNotAllowed(x.response);
    co_return;
  }
  co_await x.offload([&x] {
    Manager& m = x.manager();
    // The storage part is read on its own, after the status, as the report documents it.
    const appliance::Status status = m.Status();
    const appliance::StorageStatus storage = m.StorageStatus();
    writeJSON(x.response, http::status::ok, m.debugReport(status, storage));
  });
}

asio::awaitable<void> handleHistory(Exchange& x) {
  if (x.method() != "GET") {
    methodNotAllowed(x.response);
    co_return;
  }
  co_await x.offload([&x] { writeJSON(x.response, http::status::ok, x.manager().History()); });
}

asio::awaitable<void> handleConfig(Exchange& x) {
  if (x.method() != "POST") {
    methodNotAllowed(x.response);
    co_return;
  }
  if (!isAdmin(x.request)) {
    writeError(x.response, http::status::forbidden, kConfigForbidden);
    co_return;
  }
  // A whole document: members left out arrive as zero values, never merged with the saved ones.
  co_await decodeAndSave<Config>(
      x, [](Manager& m, Config cfg) { return m.SaveAndApply(std::move(cfg)); });
}

asio::awaitable<void> handleGlobalConfig(Exchange& x) {
  if (!authorizeConfigRequest(x)) {
    co_return;
  }
  co_await decodeAndSave<GlobalConfig>(
      x, [](Manager& m, const GlobalConfig& global) { return m.SaveGlobalConfig(global); });
}

asio::awaitable<void> handleFanConfig(Exchange& x) {
  if (!authorizeConfigRequest(x)) {
    co_return;
  }
  co_await decodeAndSave<FanConfig>(
      x, [](Manager& m, const FanConfig& fan) { return m.SaveFanConfig(fan); });
}

asio::awaitable<void> handleGPIOConfig(Exchange& x) {
  if (!authorizeConfigRequest(x)) {
    co_return;
  }
  co_await decodeAndSave<GPIOConfig>(
      x, [](Manager& m, const GPIOConfig& gpio) { return m.SaveGPIOConfig(gpio); });
}

asio::awaitable<void> handleApply(Exchange& x) {
  co_await runOperation(x, kApplyForbidden, &Manager::ApplyCurrent);
}

asio::awaitable<void> handleRestore(Exchange& x) {
  co_await runOperation(x, kRestoreForbidden, &Manager::DisableAndRestore);
}

}  // namespace zel::appliance::web
