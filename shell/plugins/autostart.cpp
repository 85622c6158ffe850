#include "shell/plugins/autostart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/ascii.h"
#include "shell/html.h"
#include "shell/update_install.h"

namespace shell::plugins {
namespace fs = std::filesystem;
namespace {

fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  return "/";
}

fs::path xdg_config_home() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') return c;
  return home() / ".config";
}

// A desktop entry's Exec argument: quoted, with the characters the format reserves escaped.
std::string exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The program an entry's Exec value starts: its first argument, with the key file's escapes
// and then the Exec quoting undone (the reverse of exec_quote). Empty when there is none.
std::string exec_program(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char c = value[++i];
    text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  std::string program;
  size_t i = 0;
  if (text.starts_with('"')) {
    for (i = 1; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      program += text[i];
    }
    if (i == text.size()) return {};  // no closing quote
  } else {
    program = text.substr(0, text.find(' '));
  }
  for (size_t at = 0; (at = program.find("%%", at)) != std::string::npos; ++at)
    program.erase(at, 1);
  return program;
}

// Writes a file whole or not at all: a temporary file in the same folder, renamed over it.
Status write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return fail(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  std::random_device rd;
  const fs::path tmp =
      path.parent_path() / fmt::format(".{}.{:08x}", path.filename().string(), rd());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(errno)));
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    fs::rename(tmp, path, ec);
    ok = !ec;
  }
  if (!ok) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(fmt::format("cannot write {}", path.string()));
  }
  return {};
}

}  // namespace

AutostartPlugin::AutostartPlugin(AutostartConfig config) : config_(std::move(config)) {}

Status AutostartPlugin::initialize(App& app) {
  identifier_ = app.context().identifier;
  name_ = app.context().product_name;
  if (config_.kind == AutostartKind::LaunchAgent) {
    entry_ =
        config_.folder.value_or(home() / "Library" / "LaunchAgents") / (identifier_ + ".plist");
  } else {
    // Named after the application, as the desktop's own entries are ("talvo.desktop"); an entry
    // an earlier version wrote under the identifier is taken over.
    auto folder = config_.folder.value_or(xdg_config_home() / "autostart");
    entry_ = folder / (ascii::lower(name_) + ".desktop");
    std::error_code ec;
    auto old = folder / (identifier_ + ".desktop");
    if (old != entry_ && fs::exists(old, ec) && !fs::exists(entry_, ec))
      fs::rename(old, entry_, ec);
  }
  if (!config_.executable) {
    // The installed copy's launcher follows updates; a copy that runs from elsewhere starts
    // itself.
    if (auto root = updates::install_root()) {
      config_.executable = *root / "current" / "bin" / "talvo";
    } else {
      std::error_code ec;
      auto self = fs::read_symlink("/proc/self/exe", ec);
      config_.executable = ec ? fs::path("talvo") : self;
    }
  }
  return {};
}

bool AutostartPlugin::handle(App&, std::string_view command, Invoke& call,
                             std::optional<uint32_t>) {
  if (command == "enable" || command == "disable") {
    auto done = command == "enable" ? enable() : disable();
    if (done) {
      call.responder.resolve(nullptr);
    } else {
      call.responder.reject(done.error());
    }
    return true;
  }
  if (command == "is_enabled") {
    auto on = is_enabled();
    if (on) {
      call.responder.resolve(*on);
    } else {
      call.responder.reject(on.error());
    }
    return true;
  }
  return false;
}

Status AutostartPlugin::enable() {
  const std::string exe = config_.executable->string();
  std::string text;
  if (config_.kind == AutostartKind::LaunchAgent) {
    text = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "  <key>Label</key>\n  <string>{}</string>\n"
        "  <key>ProgramArguments</key>\n  <array>\n    <string>{}</string>\n  </array>\n"
        "  <key>RunAtLoad</key>\n  <true/>\n"
        "</dict>\n</plist>\n",
        html_escape(identifier_), html_escape(exe));
  } else {
    text = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        name_, exec_quote(exe));
  }
  return write_atomically(entry_, text);
}

Status AutostartPlugin::disable() {
  std::error_code ec;
  fs::remove(entry_, ec);
  if (ec) return fail(fmt::format("cannot remove {}: {}", entry_.string(), ec.message()));
  return {};
}

Result<bool> AutostartPlugin::is_enabled() const {
  std::error_code ec;
  if (!fs::is_regular_file(entry_, ec)) return false;
  if (config_.kind == AutostartKind::LaunchAgent) return true;
  // An XDG entry may be switched off in place by the desktop's own settings, and one that starts
  // another executable (another build or installation of the application) is not this one's.
  std::ifstream in(entry_);
  std::string line;
  std::optional<std::string> program;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    if (line.starts_with("Exec=") && !program) program = exec_program(line.substr(5));
  }
  if (!program || program->empty()) return false;
  const fs::path& own = *config_.executable;
  return *program == own.string() || fs::equivalent(*program, own, ec);
}

std::shared_ptr<AutostartPlugin> autostart(AutostartConfig config) {
  return std::make_shared<AutostartPlugin>(std::move(config));
}

}  // namespace shell::plugins
