// The JSON endpoints: read the status and the history, change, apply and restore the
// configuration, check SMART and test a script.
#include <optional>
#include <string_view>
#include <utility>

#include "internal/appliance/metrics.h"
#include "internal/appliance/server/http.h"
#include "internal/appliance/server/report.h"
#include "internal/appliance/status.h"

namespace zel::appliance::web {
namespace {

constexpr std::string_view kConfigForbidden = "仅管理员可以修改功耗、风扇与按键配置";
constexpr std::string_view kApplyForbidden = "仅管理员可以应用功耗、风扇与按键配置";
constexpr std::string_view kRestoreForbidden = "仅管理员可以恢复原始功耗与风扇配置";
constexpr std::string_view kBadConfigPrefix = "配置格式错误: ";
constexpr std::string_view kSmartCheckForbidden = "仅管理员可以检查硬盘 SMART";
constexpr std::string_view kScriptTestForbidden = "仅管理员可以测试按键脚本";
constexpr std::string_view kBadRequestPrefix = "请求格式错误: ";
constexpr std::string_view kScriptTestRunning = "已有一个脚本测试正在运行，请等它结束后再试";

// The body of a script test.
struct scriptTestRequest {
  std::string ID;
};

constexpr auto jsonFields(base::json::Tag<scriptTestRequest>) {
  return std::tuple{base::json::field("id", &scriptTestRequest::ID)};
}

// A POST by an administrator; otherwise the answer has been written and the result is false.
bool authorizeAdminPost(Exchange& x, std::string_view forbidden) {
  if (x.method() != "POST") {
    methodNotAllowed(x.response);
    return false;
  }
  if (!isAdmin(x.request)) {
    writeError(x.response, http::status::forbidden, forbidden);
    return false;
  }
  return true;
}

void writeStatus(Exchange& x, Status status) {
  if (!isAdmin(x.request)) {
    hideAdministratorDetails(status);
  }
  writeJSON(x.response, http::status::ok, status);
}

// Builds the status here when `mu` is free; false when that would mean waiting.
bool answerStatusNow(Exchange& x) {
  std::optional<Status> status = x.manager().TryStatus();
  if (status) {
    writeStatus(x, std::move(*status));
  }
  return status.has_value();
}

// Every successful call answers with the whole status, read after the operation has returned.
// Built on the serving thread when `mu` is free: the trip to a worker and back costs two thread
// wake-ups, more than the build's own reads. A build that would wait for `mu` (an apply, a fan
// pass) goes to a worker, so that the other connections never wait with it.
asio::awaitable<void> answerStatus(Exchange& x) {
  if (!answerStatusNow(x)) {
    co_await x.offload([&x] { writeStatus(x, x.manager().Status()); });
  }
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
  if (!authorizeAdminPost(x, forbidden)) {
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

asio::awaitable<void> handleMetrics(Exchange& x) {
  if (x.method() != "GET") {
    methodNotAllowed(x.response);
    co_return;
  }
  co_await x.offload([&x] {
    x.response.set(http::field::content_type, kMetricsContentType);
    x.response.result(http::status::ok);
    x.response.body() = metricsExposition(x.manager());
  });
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

asio::awaitable<void> handleSmartCheck(Exchange& x) {
  if (!authorizeAdminPost(x, kSmartCheckForbidden)) {
    co_return;
  }
  // The scan the button action "smart_check" runs: sleeping disks are woken for it.
  const std::string problems = co_await x.offload(
      [&x] { return x.manager().RefreshStorage(true, x.stopToken()).LastError; });
  if (!problems.empty()) {
    writeError(x.response, http::status::bad_request, problems);
    co_return;
  }
  co_await answerStatus(x);
}

asio::awaitable<void> handleScriptTest(Exchange& x) {
  if (!authorizeAdminPost(x, kScriptTestForbidden)) {
    co_return;
  }
  scriptTestRequest request;
  if (Error err = co_await decodeConfigRequest(x, request)) {
    writeError(x.response, http::status::bad_request,
               std::string(kBadRequestPrefix) + err.message());
    co_return;
  }
  if (request.ID.empty()) {
    writeError(x.response, http::status::bad_request,
               std::string(kBadRequestPrefix) + "缺少脚本 id");
    co_return;
  }
  const Result<GPIOScriptTest> ran = co_await x.offload(
      [&] { return x.manager().TestGPIOScript(request.ID, *x.server.Logger, x.stopToken()); });
  if (!ran) {
    if (is(ran.error(), errGPIOScriptTestRunning)) {
      writeError(x.response, http::status::conflict, kScriptTestRunning);
    } else {
      writeError(x.response, http::status::bad_request, ran.error().message());
    }
    co_return;
  }
  writeJSON(x.response, http::status::ok, *ran);
}

}  // namespace zel::appliance::web
