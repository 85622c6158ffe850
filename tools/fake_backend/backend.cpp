/*
 * Imitates the local backend over HTTP, with canned dictation results and one pretend model whose
 * state lives in memory. A request first passes the bearer check, then reaches a handler
 * registered through the shared test control, which also hands over scripted answers. The client's
 * own polling is the clock: a status request answers with the current state and then moves the
 * model one step on, so nothing happens between polls. Tests can read, overwrite or reset that
 * state through the control routes, and one mutex guards it across handlers.
 */
#include "tools/fake_backend/backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "tools/services/product_api.h"
#include "tools/services/stand_in.h"

namespace fake_backend {
namespace {

using stand_in::json_answer;
using stand_in::ordered_json;
using stand_in::text_answer;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

constexpr const char* kLarge = "large-v3-turbo-q8_0";
constexpr const char* kSmall = "small-q8_0";

// Unknown names, the empty one included, count as 142,000,000 bytes, so the result is positive for
// every input and a fresh model shows the candidate's 874,000,000.
int64_t size_of(const std::string& model) {
  if (model == kLarge) return 874'000'000;
  if (model == kSmall) return 487'601'967;
  return 142'000'000;
}

// The model the double pretends to manage: "none" (with the candidate it would install) →
// "downloading" (pausable) → "testing" → "installed", or "downgrade" proposing a smaller model.
// The download advances by `step_pct` per status request, so tests walk it deterministically.
struct Model {
  // Plain text that set_model does not check against a list; a status request moves only
  // "downloading" and "testing" on.
  std::string phase = "none";
  std::string name;
  double pct = 0;
  int64_t size = 0;
  bool paused = false;
  std::string target;
  std::string candidate = kLarge;
  // With 50, successive status requests report downloading at 0, downloading at 50, testing, then
  // installed. 100 percent is not seen as a download, because reaching it changes the phase at
  // once.
  double step_pct = 50;
  // Only "downgrade" is special; any other text ends the test phase as installed.
  std::string test_outcome = "installed";
  std::string downgrade_target = kSmall;
  // A negative value switches this off, and so for die_at_pct; 0 strikes at the first status
  // request of a running download.
  double fail_at_pct = -1;
  double die_at_pct = -1;

  ordered_json status() const {
    ordered_json j;
    j["phase"] = phase;
    if (phase != "none") j["model"] = name;
    if (phase == "downloading") {
      j["pct"] = pct;
      j["paused"] = paused;
    }
    if (phase == "downgrade") j["target"] = target;
    if (phase == "none") j["candidate"] = candidate;
    // In phase "none" the stored size is 0, so the candidate's size is shown instead. In other
    // phases a size of 0 is left out of the answer.
    const int64_t shown = phase == "none" ? size_of(candidate) : size;
    if (shown > 0) j["size"] = shown;
    return j;
  }
  // An empty name picks the candidate. Naming the model already downloading only lifts the pause
  // and keeps its progress; another name starts again from 0, even if the first download was half
  // done.
  void start(const std::string& model) {
    const std::string chosen = model.empty() ? candidate : model;
    if (phase == "downloading" && name == chosen) {  // resume
      paused = false;
      return;
    }
    phase = "downloading";
    name = chosen;
    pct = 0;
    paused = false;
    size = size_of(chosen);
    target.clear();
  }
  // Clears the progress but keeps the candidate, the step and the scripted outcomes, so what a
  // test set up still applies to the next install.
  void to_none() {
    phase = "none";
    name.clear();
    pct = 0;
    size = 0;
    paused = false;
    target.clear();
  }
};

// Applies the fields of POST /_stand-in/model; the error names the bad key.
bool set_model(Model& m, const ordered_json& j, std::string& error) {
  // Keys are applied one by one, so an error leaves the earlier ones already written to `m`. The
  // caller therefore passes a copy and drops it on failure.
  for (const auto& [key, v] : j.items()) {
    auto text = [&](std::string& out) {
      if (!v.is_string()) return error = key + " must be a text", false;
      out = v.get<std::string>();
      return true;
    };
    auto number = [&](double& out) {
      if (!v.is_number()) return error = key + " must be a number", false;
      out = v.get<double>();
      return true;
    };
    bool ok = true;
    if (key == "phase")
      ok = text(m.phase);
    else if (key == "model")
      ok = text(m.name);
    else if (key == "target")
      ok = text(m.target);
    else if (key == "candidate")
      ok = text(m.candidate);
    else if (key == "test_outcome")
      ok = text(m.test_outcome);
    else if (key == "downgrade_target")
      ok = text(m.downgrade_target);
    else if (key == "pct")
      ok = number(m.pct);
    else if (key == "step_pct")
      ok = number(m.step_pct);
    else if (key == "fail_at_pct")
      ok = number(m.fail_at_pct);
    else if (key == "die_at_pct")
      ok = number(m.die_at_pct);
    else if (key == "size") {
      // Read as a double and cut to whole bytes: 1000.7 becomes 1000.
      double d = 0;
      ok = number(d);
      m.size = int64_t(d);
    } else if (key == "paused") {
      if (!v.is_boolean()) return error = "paused must be a boolean", false;
      m.paused = v.get<bool>();
    } else {
      error = "unknown key \"" + key + "\"";
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

// The handlers registered here capture `this`, so the object must stay alive while the server can
// still call them.
class FakeBackend final : public Backend {
 public:
  FakeBackend(httplib::Server& server, const std::string& token, std::function<void()> die)
      : die_(std::move(die)), control_(server, true, [token](const std::string& secret) {
          return secret == token ? std::string("backend-token") : std::string();
        }) {
    const std::string expected = "Bearer " + token;
    // Runs before routing, so a request with a wrong token gets 401 even for a path that does not
    // exist.
    server.set_pre_routing_handler([expected](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") == expected)
        return httplib::Server::HandlerResponse::Unhandled;
      text_answer(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    });
    // Fills in only a 404 without a body; a handler that wrote its own text keeps it.
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      if (res.status == 404 && res.body.empty())
        text_answer(res, 404, "not found: " + req.method + " " + req.path);
    });
    using stand_in::Scripted;
    control_.route("POST", "/api/dictate",
                   [](const httplib::Request& req, httplib::Response& res, const Scripted* s) {
                     dictate(req, res, s);
                   });
    // Wraps a model handler so that it holds mu_ for its whole run. The mutex is not recursive, so
    // `op` and what it calls, such as status(), must not lock it again.
    auto model_op = [this](auto op) {
      return [this, op](const httplib::Request& req, httplib::Response& res, const Scripted*) {
        std::lock_guard lock(mu_);
        op(req, res);
      };
    };
    control_.route("GET", "/api/model/status",
                   model_op([this](const auto&, auto& res) { status(res); }));
    control_.route("POST", "/api/model/install", model_op([this](const auto& req, auto& res) {
                     auto body = stand_in::parse_json(req.body);
                     if (!body || !body->is_object() || !body->contains("model") ||
                         !(*body)["model"].is_string())
                       return text_answer(res, 400, "body must be {\"model\": string}");
                     // The text may be empty, which start() takes as the candidate. This call is
                     // also how a client resumes a paused download.
                     model_.start((*body)["model"].template get<std::string>());
                     json_answer(res, 200, model_.status());
                   }));
    // Pausing twice is fine and answers 200 again; outside a download it is a conflict.
    control_.route("POST", "/api/model/pause", model_op([this](const auto&, auto& res) {
                     if (model_.phase != "downloading")
                       return text_answer(res, 409, "no download in progress");
                     model_.paused = true;
                     json_answer(res, 200, model_.status());
                   }));
    // An installed model survives a cancel, and the answer is 200 with the resulting state in
    // every phase. Only DELETE removes an installed model.
    control_.route("POST", "/api/model/cancel", model_op([this](const auto&, auto& res) {
                     if (model_.phase == "downloading" || model_.phase == "testing" ||
                         model_.phase == "downgrade")
                       model_.to_none();
                     json_answer(res, 200, model_.status());
                   }));
    control_.route("DELETE", "/api/model", model_op([this](const auto&, auto& res) {
                     model_.to_none();
                     json_answer(res, 200, model_.status());
                   }));
    control_.route("GET", "/api/debug/env", [](const auto&, auto& res, const Scripted*) {
      // What the core put into the environment (the token only as a length).
      ordered_json j;
      for (const char* name : {"TALVO_HTTP_ADDR", "TALVO_WHISPER_BIN", "TALVO_WHISPER_MODEL",
                               "TALVO_MODELS_DIR", "GOGC", "GOMEMLIMIT"}) {
        // An unset variable becomes null, so a test can tell it from one set to an empty text.
        auto v = env(name);
        j[name] = v ? ordered_json(*v) : ordered_json(nullptr);
      }
      j["token_length"] = env("TALVO_AUTH_BEARER_TOKEN").value_or("").size();
      json_answer(res, 200, j);
    });
    // Unlike /api/model/status, reading here does not advance the model, so a test can look
    // without disturbing the walk.
    control_.control_route("GET", "/model",
                           [this](const httplib::Request&, httplib::Response& res) {
                             std::lock_guard lock(mu_);
                             json_answer(res, 200, model_.status());
                           });
    control_.control_route("POST", "/model",
                           [this](const httplib::Request& req, httplib::Response& res) {
                             auto body = stand_in::parse_json(req.body);
                             if (!body || !body->is_object())
                               return text_answer(res, 400, "model: body must be an object");
                             std::lock_guard lock(mu_);
                             // Changes go to a copy and are stored only when every key was
                             // accepted: {"pct": 40, "bogus": 1} answers 400 and leaves the
                             // progress as it was.
                             Model changed = model_;
                             std::string error;
                             if (!set_model(changed, *body, error))
                               return text_answer(res, 400, "model: " + error);
                             model_ = changed;
                             json_answer(res, 200, model_.status());
                           });
    // Goes back to the defaults in full, scripted failures and step size included.
    control_.on_reset([this] {
      std::lock_guard lock(mu_);
      model_ = Model{};
    });
  }

 private:
  // Static because it touches neither the model nor its mutex, so dictation does not wait for
  // model requests.
  static void dictate(const httplib::Request& req, httplib::Response& res,
                      const stand_in::Scripted* script) {
    if (!req.is_multipart_form_data() || !req.has_file("audio"))
      return text_answer(res, 400, "missing audio");
    if (!req.has_file("stt") || req.get_file_value("stt").content != "local")
      return text_answer(res, 400, "stt must be local");
    const std::string audio = req.get_file_value("audio").content;
    if (audio.empty()) return text_answer(res, 400, "audio is empty");
    if (audio.size() % 2 != 0)
      return text_answer(res, 400,
                         "audio has an odd number of bytes: 16-bit PCM needs whole samples");
    // Two bytes make a sample: 3,200 bytes are 1,600 samples, reported as 100 ms. Anything under
    // 32 bytes reports 0.
    const size_t samples = audio.size() / 2;
    ordered_json j;
    j["raw"] = script && script->text ? *script->text : stand_in::describe_audio(audio);
    j["text"] = j["raw"];
    j["language"] = req.has_file("language") ? req.get_file_value("language").content : "";
    j["stt_ms"] = samples / 16;  // a pretend 1 ms per 16 samples
    j["polished"] = false;
    j["total_ms"] = samples / 16;
    // Applied last, so scripted fields can add to or replace any computed one. Replacing "raw"
    // this way does not change "text", which was copied earlier.
    if (script && script->fields.is_object())
      for (const auto& [k, v] : script->fields.items()) j[k] = v;
    json_answer(res, 200, j);
  }

  // Answers the status, then moves the pretend work one step on.
  void status(httplib::Response& res) {
    // A scripted death or failure strikes the status request that would report that progress.
    if (model_.phase == "downloading" && !model_.paused) {
      // The test is "at or past": with a step of 50 and a threshold of 30, the first request
      // reports 0 and the second, at 50, strikes. Death is checked before failure, so it goes
      // first when both are due.
      if (model_.die_at_pct >= 0 && model_.pct >= model_.die_at_pct) {
        std::fprintf(stderr, "fake_backend: dying mid-download at %.0f%% as scripted\n",
                     model_.pct);
        die_();
      }
      if (model_.fail_at_pct >= 0 && model_.pct >= model_.fail_at_pct) {
        model_.to_none();
        // Strikes once; the next install can then run through.
        model_.fail_at_pct = -1;
        return text_answer(res, 500, "model download failed: connection reset while downloading");
      }
    }
    // Must come before the step below, or the client would miss the starting state of each phase.
    json_answer(res, 200, model_.status());
    if (model_.phase == "downloading" && !model_.paused) {
      const double next = std::min(100.0, model_.pct + model_.step_pct);
      model_.pct = next;
      if (model_.pct >= 100) model_.phase = "testing";
    } else if (model_.phase == "testing") {
      if (model_.test_outcome == "downgrade") {
        model_.phase = "downgrade";
        // The name stays that of the tested model, while the size switches to the proposed one's.
        model_.target = model_.downgrade_target;
        model_.size = size_of(model_.target);
      } else {
        model_.phase = "installed";
      }
    }
  }

  std::function<void()> die_;
  stand_in::TestControl control_;
  // Guards model_, since the server may run handlers on several threads.
  std::mutex mu_;
  Model model_;
};

}  // namespace

std::unique_ptr<Backend> install(httplib::Server& server, const std::string& token,
                                 std::function<void()> die) {
  // _Exit skips destructors and exit handlers, so the process ends abruptly with code 1 and the
  // pending request gets no answer.
  if (!die) die = [] { std::_Exit(1); };
  return std::make_unique<FakeBackend>(server, token, std::move(die));
}

}  // namespace fake_backend
