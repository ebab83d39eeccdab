#include "support/agent_lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace {
const std::string kLab = std::string(VELMO_SOURCE_DIR) + "/tests/agent-lab";

// The agent is installed into the user's cache, which is found through HOME; tests move
// HOME to a temporary folder, so the one the program started with is kept here.
const std::string kStartHome = [] {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "");
}();

// agent-path with the starting HOME: "where is the pinned agent" has one answer.
std::optional<std::string> locate(const std::string& option = "") {
  std::vector<std::string> argv = {"HOME=" + kStartHome, kLab + "/agent-path"};
  if (!option.empty()) argv.push_back(option);
  auto out = Terminals::shell("/usr/bin/env", argv, 30);
  if (!out) return std::nullopt;
  return Text::trim(*out);
}

// The agent's empty input box: a "❯" row (with a no-break space after it) over the box's
// bottom edge.
bool inputBoxShown(const std::string& screen) {
  auto rows = Text::split(screen, '\n', false);
  for (size_t i = 0; i + 1 < rows.size(); ++i)
    if (Text::trimBlanks(Text::replaceAll(rows[i], "\u00a0", " ")) == "❯" &&
        Text::contains(rows[i + 1], "────"))
      return true;
  return false;
}
}  // namespace

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::string> runVelmo(const std::string& home, const std::string& tmuxDir,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, double timeout) {
  std::vector<std::string> argv = {"-u",           "TMUX",
                                   "-u",           "CLAUDE_CONFIG_DIR",
                                   "-u",           "XDG_CONFIG_HOME",
                                   "HOME=" + home, "TMUX_TMPDIR=" + tmuxDir,
                                   "LC_ALL=C",     "LANG=C"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(VELMO_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return Terminals::shell("/usr/bin/env", argv, timeout);
}

std::optional<nlohmann::json> velmoList(const std::string& home, const std::string& tmuxDir) {
  auto out = runVelmo(home, tmuxDir, {"--list"});
  if (!out) return std::nullopt;
  auto json = nlohmann::json::parse(*out, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

AgentLab::AgentLab(PrivateTmux& t, std::string home) : tmux(t), homeDir(std::move(home)) {
  port = freePort();
  if (port <= 0) return;
  tmux.openPane(
      {"python3", kLab + "/model-api.py", std::to_string(port), homeDir + "/fake_api.log"});
  waitFor([&] { return answers(port); }, 20, 0.1);
}

std::string AgentLab::agentBinary() {
  static const std::string path = locate().value_or("");
  return path;
}

std::string AgentLab::whyNoAgent() {
  if (!agentBinary().empty()) return "";
  return "the agent " + locate("--package").value_or("") + " is not installed in " +
         locate("--dir").value_or("the cache") + " (scripts/install-deps installs it)";
}

std::string AgentLab::start(const std::string& name, const std::string& work,
                            const std::vector<std::string>& args) {
  std::string bin = agentBinary();
  if (bin.empty() || port <= 0) return "";
  std::vector<std::string> argv = {
      "CLAUDE_BIN=" + bin, "AGENT_TRUST=" + Text::join(trusted, ":"),
      kLab + "/agent-up", homeDir, work, std::to_string(port), name};
  if (!args.empty()) {
    argv.push_back("--");
    argv.insert(argv.end(), args.begin(), args.end());
  }
  auto out = Terminals::shell("/usr/bin/env", argv, 60);
  return out ? Text::trim(*out) : std::string();
}

std::string AgentLab::screen(const std::string& pane) const {
  return tmux.run({"capture-pane", "-p", "-t", pane}).value_or("");
}

bool AgentLab::waitForInput(const std::string& pane, double seconds) const {
  return waitFor([&] { return inputBoxShown(tmux.capture(pane)); }, seconds);
}

void AgentLab::type(const std::string& pane, const std::string& text) const {
  tmux.run({"send-keys", "-t", pane, "-l", "--", text});
  tmux.run({"send-keys", "-t", pane, "Enter"});
}

std::string AgentLab::apiLog() const {
  return Files::read(homeDir + "/fake_api.log").value_or("");
}

std::vector<std::string> AgentLab::agentEnvironment() const {
  // The key agent-up approves in the home; print mode asks nothing about it.
  return {
      "ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(port),
      "ANTHROPIC_API_KEY=sk-ant-api03-velmolabvelmolabvelmolabvelmolabvelmolab-0123456789abcdefAA",
      "DISABLE_AUTOUPDATER=1",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "DISABLE_TELEMETRY=1",
      "DISABLE_ERROR_REPORTING=1"};
}
