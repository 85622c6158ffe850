// The SQL plug-in behind a pipe, for the web interface's database tests and benchmark: the same
// plug-in, migrations and page commands as in the application, without windows. Each line on
// standard input is one page call {"id", "cmd", "args"}; each answer is one line
// {"id", "ok": true, "value"} or {"id", "ok": false, "error"}. The database lives in the
// configuration directory that XDG_CONFIG_HOME names, as in the application.
#include <future>
#include <iostream>
#include <string>

#include "shell/app.h"
#include "shell/headless.h"
#include "shell/plugins/sql.h"
#include "src/migrations.h"

namespace {

// The page of this pipe may call every plug-in command.
struct AllowAll final : shell::AccessControl {
  std::vector<Grant> grants(std::string_view, std::string_view) const override { return {Grant{}}; }
};

// Requests larger than this are refused rather than parsed.
constexpr size_t kMaxLine = 16 * 1024 * 1024;

}  // namespace

int main() {
  shell::Context ctx;
  ctx.identifier = "app.talvo.sqlpipe";
  ctx.acl = std::make_shared<AllowAll>();
  auto sql = shell::plugins::sql({{"sqlite:talvo.db", migrations::all()}});
  auto app = shell::Builder()
                 .window_host(std::make_unique<shell::HeadlessWindowHost>())
                 .plugin(sql)
                 .build(ctx);
  if (!app) {
    std::cerr << "sql_pipe: " << app.error() << "\n";
    return 1;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    shell::json answer;
    auto req = line.size() <= kMaxLine ? shell::json::parse(line, nullptr, false)
                                       : shell::json(shell::json::value_t::discarded);
    if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
      answer = {{"id", nullptr}, {"ok", false}, {"error", "malformed request"}};
    } else {
      std::promise<shell::Result<shell::json>> done;
      auto result = done.get_future();
      (*app)->handle_invoke({"main", req["cmd"].get<std::string>(),
                             req.value("args", shell::json::object()),
                             shell::Responder([&done](shell::Result<shell::json> r) {
                               done.set_value(std::move(r));
                             })});
      auto r = result.get();
      answer = {{"id", req.value("id", shell::json())}, {"ok", r.has_value()}};
      if (r) {
        answer["value"] = std::move(*r);
      } else {
        answer["error"] = r.error();
      }
    }
    std::cout << answer.dump(-1, ' ', false, shell::json::error_handler_t::replace) << "\n"
              << std::flush;
  }
  return 0;
}
