// kvb view: a waveform viewer for web browsers. An HTTP server on the loopback
// address serves the page (web/) and its API (/api/tree, /api/state, /api/data) for
// the files named on the command line; every request must carry the random token
// of the address that the command prints.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "tools/kvb/commands.h"
#include "tools/kvb/text.h"
#include "tools/kvb/view_assets.h"
#include "tools/kvb/view_files.h"

extern char** environ;

namespace kovard::kvb {
namespace {

bool Loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string RandomToken() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random numbers for the token");
    got += static_cast<size_t>(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Compares without telling through its time how much of the token was right.
bool SameToken(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

// The value of cookie name in a Cookie header; empty when it is not there.
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    const size_t end = std::min(header.find(';', pos), header.size());
    std::string part = header.substr(pos, end - pos);
    part.erase(0, part.find_first_not_of(' '));
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
}

// Answers go out as they are: the HTTP library compresses the media types it knows
// by their bare name (application/json, text/javascript) with brotli at its best
// and slowest setting, which takes longer (about 80 ms for the points of a wide
// window) than sending them uncompressed over the loopback takes; with the charset
// named they are left alone.
constexpr const char* kJsonType = "application/json; charset=utf-8";

void Json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, kJsonType);
}

void Refuse(httplib::Response& res, int status, const std::string& text) {
  Json(res, status, "{\"error\":" + JsonString(text) + "}");
}

// The parameters of a request: only those in allowed, each at most once.
bool CheckParams(const httplib::Request& req, const std::set<std::string>& allowed,
                 std::string& error) {
  std::set<std::string> seen;
  for (const auto& [name, value] : req.params) {
    if (!allowed.count(name)) {
      error = "unknown parameter '" + name + "'";
      return false;
    }
    if (!seen.insert(name).second) {
      error = "parameter '" + name + "' given twice";
      return false;
    }
  }
  return true;
}

bool IndexParam(const httplib::Request& req, const char* name, size_t& out, std::string& error) {
  if (!req.has_param(name)) {
    error = std::string("parameter '") + name + "' is missing";
    return false;
  }
  const std::string word = req.get_param_value(name);
  const std::optional<int64_t> v = ParseInteger(word);
  if (!v || *v < 0 || *v > 0x7fffffff) {
    error = std::string("parameter '") + name + "' needs an index (0, 1, ...), not '" + word + "'";
    return false;
  }
  out = static_cast<size_t>(*v);
  return true;
}

bool NumberParam(const httplib::Request& req, const char* name, std::optional<double>& out,
                 std::string& error) {
  if (!req.has_param(name)) return true;
  const std::string word = req.get_param_value(name);
  char* end = nullptr;
  errno = 0;
  const double v = word.empty() || std::isspace(static_cast<unsigned char>(word[0]))
                       ? NAN
                       : std::strtod(word.c_str(), &end);
  if (!std::isfinite(v) || end != word.c_str() + word.size() || errno == ERANGE) {
    error = std::string("parameter '") + name + "' needs a finite number, not '" + word + "'";
    return false;
  }
  out = v;
  return true;
}

bool ParseData(const httplib::Request& req, DataQuery& q, std::string& error) {
  if (!CheckParams(req,
                   {"token", "file", "task", "run", "analysis", "channel", "x0", "x1", "width",
                    "part", "logx"},
                   error))
    return false;
  if (!IndexParam(req, "file", q.file, error) || !IndexParam(req, "task", q.task, error) ||
      !IndexParam(req, "run", q.run, error) || !IndexParam(req, "analysis", q.analysis, error) ||
      !IndexParam(req, "channel", q.channel, error) || !NumberParam(req, "x0", q.x0, error) ||
      !NumberParam(req, "x1", q.x1, error))
    return false;
  if (q.x0.has_value() != q.x1.has_value()) {
    error = "give both x0 and x1, or neither";
    return false;
  }
  if (q.x0 && !(*q.x0 < *q.x1)) {
    error = "x0 must be less than x1";
    return false;
  }
  if (req.has_param("width")) {
    const std::string word = req.get_param_value("width");
    const std::optional<int64_t> w = ParseInteger(word);
    if (!w || *w < 1 || *w > kMaxWidth) {
      error = "parameter 'width' needs a number of pixel columns from 1 to " +
              std::to_string(kMaxWidth) + ", not '" + word + "'";
      return false;
    }
    q.width = static_cast<uint32_t>(*w);
  }
  if (req.has_param("part")) {
    static const std::pair<const char*, Part> kParts[] = {{"value", Part::kValue},
                                                          {"re", Part::kRe},
                                                          {"im", Part::kIm},
                                                          {"db", Part::kDb},
                                                          {"phase", Part::kPhase}};
    const std::string word = req.get_param_value("part");
    bool found = false;
    for (const auto& [name, part] : kParts)
      if (word == name) {
        q.part = part;
        found = true;
      }
    if (!found) {
      error = "parameter 'part' is one of value, re, im, db, phase, not '" + word + "'";
      return false;
    }
  }
  if (req.has_param("logx")) {
    const std::string word = req.get_param_value("logx");
    if (word != "0" && word != "1") {
      error = "parameter 'logx' is 0 or 1, not '" + word + "'";
      return false;
    }
    q.logX = word == "1";
    if (q.logX && q.x0 && *q.x0 <= 0) {
      error = "a logarithmic x axis needs x0 > 0";
      return false;
    }
  }
  return true;
}

// Opens url in the user's browser ($BROWSER, else xdg-open) without waiting for it.
void OpenBrowser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  const std::string program = browser && *browser ? browser : "xdg-open";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                          nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } else {
    std::fprintf(stderr, "kvb: cannot start %s; open the address above yourself\n",
                 program.c_str());
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int RunView(const Args& args) {
  if (args.positional.empty()) return UsageError("view", "view needs at least one FILE");
  int port = 0;
  if (const auto word = args.Get("port")) {
    const std::optional<int64_t> v = ParseInteger(*word);
    if (!v || *v < 0 || *v > 65535)
      return UsageError(
          "view",
          "--port needs a port number from 0 to 65535 (0: a free one), not '" + *word + "'");
    port = static_cast<int>(*v);
  }
  const std::string host = args.Get("host").value_or("127.0.0.1");
  if (host.empty()) return UsageError("view", "the --host address is empty");
  for (const std::string& path : args.positional) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(path + ": not a file");
    if (::stat(path.c_str(), &st) != 0)
      std::fprintf(stderr, "kvb: %s: no such file yet; it is shown once it is there\n",
                   path.c_str());
  }
  if (!Loopback(host))
    std::fprintf(
        stderr,
        "kvb: warning: serving on %s, not on the loopback address: anyone who can reach it "
        "and has the address with its token can read these files\n",
        host.c_str());

  ViewFiles files(args.positional);
  const std::string token = RandomToken();
  httplib::Server server;
  // Answers go out as soon as they are written (without it, small writes wait for
  // the client's delayed acknowledgement).
  server.set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a second
  // server could bind the same port and take a share of its connections.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // SIGINT and SIGTERM go to one thread that stops the server; the server's own
  // threads never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stopped = true;
    server.stop();
  });
  auto endStopper = [&] {
    if (!stopped) pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  };

  const int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    server.stop();
    endStopper();
    return Fail("cannot serve on " + host + (port ? ":" + std::to_string(port) : "") + ": " +
                std::strerror(errno ? errno : EADDRINUSE));
  }
  const std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string authority = hostText + ":" + std::to_string(bound);
  const std::string cookie = "kvb_token_" + std::to_string(bound);
  std::set<std::string> hosts;  // Host headers accepted on the loopback address
  for (const char* h : {"127.0.0.1", "localhost", "[::1]"})
    hosts.insert(std::string(h) + ":" + std::to_string(bound));
  hosts.insert(authority);

  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                   "frame-ancestors 'none'");
    // Pages of other sites that reach the loopback address by a name of their own
    // (DNS rebinding) bring their own Host.
    if (Loopback(host) && !hosts.count(req.get_header_value("Host"))) {
      Refuse(res, 403, "unknown host");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string given = req.has_param("token")
                                  ? req.get_param_value("token")
                                  : CookieValue(req.get_header_value("Cookie"), cookie);
    if (!SameToken(given, token)) {
      Refuse(res, 403, "this address needs the token that kvb view printed");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  for (const Asset& asset : Assets()) {
    server.Get(asset.path, [&, asset](const httplib::Request& req, httplib::Response& res) {
      if (std::string error; !CheckParams(req, {"token"}, error)) return Refuse(res, 400, error);
      // The page's own requests carry the token as a cookie.
      if (std::string(asset.path) == "/")
        res.set_header("Set-Cookie", cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::string(asset.data, asset.size), asset.type);
    });
  }
  server.Get("/api/tree", [&](const httplib::Request& req, httplib::Response& res) {
    if (std::string error; !CheckParams(req, {"token"}, error)) return Refuse(res, 400, error);
    Json(res, 200, files.TreeJson());
  });
  server.Get("/api/state", [&](const httplib::Request& req, httplib::Response& res) {
    if (std::string error; !CheckParams(req, {"token"}, error)) return Refuse(res, 400, error);
    Json(res, 200, files.StateJson());
  });
  server.Get("/api/data", [&](const httplib::Request& req, httplib::Response& res) {
    DataQuery q;
    std::string error;
    if (!ParseData(req, q, error)) return Refuse(res, 400, error);
    std::string body, learnt;
    const auto started = std::chrono::steady_clock::now();
    const int status = files.DataJson(q, body, &learnt);
    // The server's share of the answer's time, for the browser's timeline.
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    res.set_header("Server-Timing", (learnt.empty() ? "" : learnt + ", ") +
                                        "data;dur=" + std::to_string(took.count()));
    Json(res, status, body);
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) Refuse(res, res.status, res.status == 404 ? "not found" : "refused");
  });

  const std::string url = "http://" + authority + "/?token=" + token;
  std::printf("kvb view: serving %zu file%s at\n  %s\nPress Ctrl-C to stop.\n", files.Count(),
              files.Count() == 1 ? "" : "s", url.c_str());
  std::fflush(stdout);
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!args.Get("no-browser") && ((display && *display) || (wayland && *wayland))) OpenBrowser(url);

  const bool served = server.listen_after_bind();
  endStopper();
  if (!served) return Fail("the server stopped with an error");
  std::printf("kvb view: stopped\n");
  return 0;
}

}  // namespace kovard::kvb
